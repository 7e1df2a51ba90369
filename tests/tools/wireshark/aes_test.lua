-- Checks the dissector's own AES-128 decryption, PKCS#7 check, CRC and key-log reader outside
-- Wireshark: every 128-bit NIST ECB vector of the files given must decrypt (both sections:
-- each line pairs a key, a plaintext and a ciphertext), and a table of payload cases.
-- Usage: lua aes_test.lua DISSECTOR.lua FILE.rsp...
local H = dofile(arg[1])
local failures, checked = 0, 0

local function fail(what)
    failures = failures + 1
    print("FAIL: " .. what)
end

local function unhex(h)
    return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end))
end

local function hex(s)
    return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

for i = 2, #arg do
    local entry = {}
    for line in io.lines(arg[i]) do
        local name, value = line:match("^(%u+) = (%x+)")
        if name then entry[name] = value end
        if entry.KEY and entry.PLAINTEXT and entry.CIPHERTEXT then
            local plain = H.decrypt_ecb(unhex(entry.KEY), unhex(entry.CIPHERTEXT))
            if plain ~= unhex(entry.PLAINTEXT) then
                fail(string.format("%s: key %s gave %s", arg[i], entry.KEY, hex(plain or "")))
            end
            checked = checked + 1
            entry = {}
        end
    end
end
if checked < 100 then fail("only " .. checked .. " vectors found") end

-- Payloads made with OpenSSL (aes-128-ecb, PKCS#7) under the key "abcdefghijklmnop".
local KEY = "abcdefghijklmnop"
local payloads = {
    {"20 bytes in two blocks", "91fc45813be8741a84ee4919c342cd9ed1b1111a09f22ffe954ce6261a91b714",
        KEY, '{"command":"X"}....'},
    {"16 bytes gain a whole padding block",
        "747f22502381a3fb7eb0cb42cb5f66128e64ce873f174dbb2423fcd814580e15", KEY, "0123456789abcdef"},
    {"the empty text", "8e64ce873f174dbb2423fcd814580e15", KEY, ""},
    {"wrong key", "91fc45813be8741a84ee4919c342cd9ed1b1111a09f22ffe954ce6261a91b714",
        "ponmlkjihgfedcba", nil},
    {"17 bytes", "8e64ce873f174dbb2423fcd814580e1500", KEY, nil},
    {"no bytes", "", KEY, nil},
    {"short key", "8e64ce873f174dbb2423fcd814580e15", "abc", nil},
}
for _, c in ipairs(payloads) do
    local text, err = H.decrypt_payload(c[3], unhex(c[2]))
    if text ~= c[4] then fail(c[1] .. ": got " .. tostring(text)) end
    if text == nil and type(err) ~= "string" then fail(c[1] .. ": no reason given") end
end

if H.crc16("123456789") ~= 0x2189 then fail("CRC of 123456789") end
if H.crc16("") ~= 0 then fail("CRC of nothing") end

local by_addr, by_id = H.parse_keylog(table.concat({
    "ORVIX_KEY LANE0000000000000001 127.0.0.1:40001 abcdefghijklmnop",
    "# a comment",
    "ORVIX_KEY CAM00000000000000001 10.0.0.2:50000 6162636465666768696a6b6c6d6e6f70\r",
    "ORVIX_KEY BAD 10.0.0.3:1 tooshort",
    "ORVIX_KEY LANE0000000000000001 127.0.0.1:40002 qrstuvwxyabcdefg",
}, "\n"))
local expect = {
    {by_addr["127.0.0.1:40001"], KEY}, {by_addr["10.0.0.2:50000"], KEY},
    {by_addr["127.0.0.1:40002"], "qrstuvwxyabcdefg"}, {by_id["LANE0000000000000001"], "qrstuvwxyabcdefg"},
    {by_addr["10.0.0.3:1"], nil}, {by_id["BAD"], nil},
}
for i, c in ipairs(expect) do
    if c[1] ~= c[2] then fail("key log case " .. i .. ": got " .. tostring(c[1])) end
end

print(string.format("%s: %d vectors, %d failures", _VERSION, checked, failures))
os.exit(failures == 0 and 0 or 1)
