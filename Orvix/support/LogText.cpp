// The table of every log entry by name.
#include "support/LogText.h"

namespace LogText {

const Named kAllEntries[] = {
#define ORVIX_LOG_TEXT(name, ...) {#name, &name},
#define ORVIX_LOG_PART(name, fileText, englishText)
#include "LogTextGbk.h"
#undef ORVIX_LOG_TEXT
#undef ORVIX_LOG_PART
};
const size_t kAllEntryCount = sizeof kAllEntries / sizeof kAllEntries[0];

}  // namespace LogText
