// BlankHttpPassword: the value of every "httpPassword" member is left out of logged payloads.
#include <gtest/gtest.h>

#include "support/PayloadText.h"

TEST(PayloadText, BlanksEveryHttpPasswordValue) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // Member present, with and without blanks around the colon.
        {R"({"httpPassword":"secret","port":80})", R"({"httpPassword":"","port":80})"},
        {R"({"httpPassword" : "secret"})", R"({"httpPassword" : ""})"},
        {"{\"httpPassword\"\r\n:\t\"secret\"}", "{\"httpPassword\"\r\n:\t\"\"}"},
        // Several members, also nested.
        {R"({"httpPassword":"a","dev":{"httpPassword":"bb"},"httpPassword":"ccc"})",
         R"({"httpPassword":"","dev":{"httpPassword":""},"httpPassword":""})"},
        // Escaped quote and backslash inside the value.
        {R"({"httpPassword":"se\"cr\\et","b":2})", R"({"httpPassword":"","b":2})"},
        {R"({"httpPassword":"\\","b":"keep"})", R"({"httpPassword":"","b":"keep"})"},
        // An empty value stays empty; an unterminated one is dropped up to the end.
        {R"({"httpPassword":""})", R"({"httpPassword":""})"},
        {R"({"httpPassword":"unterminated)", R"({"httpPassword":")"},
        // Member without a string value.
        {R"({"httpPassword":123,"b":"x"})", R"({"httpPassword":123,"b":"x"})"},
        {R"({"httpPassword":null})", R"({"httpPassword":null})"},
        {R"({"httpPassword"})", R"({"httpPassword"})"},
        // The name as a value, a longer name, no member at all.
        {R"({"note":"httpPassword","httpPassword":"x"})", R"({"note":"httpPassword","httpPassword":""})"},
        {R"({"httpPasswordOld":"x","password":"y"})", R"({"httpPasswordOld":"x","password":"y"})"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(BlankHttpPassword(c.in), c.out) << c.in;
}
