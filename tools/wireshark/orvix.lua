-- orvix.lua: Wireshark dissector for the Orvix device protocol: the 57-byte frame header, the
-- AES-128-ECB payload of device connections (TCP, port 20001) and the clear payload of the
-- discovery channel (UDP, ports 30001 and 30002). Decrypts the registration with the key taken
-- from the device identifier, every later frame of the connection with the key that the
-- registration answer hands out, and connections whose registration was not captured with a
-- key log ("ORVIX_KEY <device id> <device ip>:<device port> <key>", one line per connection).
-- Works with the Lua 5.2 of Wireshark 3.6 and 4.x (bit32) and with Lua 5.3/5.4 (native
-- integer operators). Loaded outside Wireshark (no Proto), the file returns its AES, CRC and
-- key-log helpers, which is how the test checks them.

local H = {}  -- helpers that need no Wireshark

-- ---- bit operations on non-negative integers ----
local bxor, band, rshift, lshift
if bit32 then
    bxor, band, rshift, lshift = bit32.bxor, bit32.band, bit32.rshift, bit32.lshift
elseif bit and bit.bxor then  -- Wireshark's own bit library
    bxor, band, rshift, lshift = bit.bxor, bit.band, bit.rshift, bit.lshift
else  -- Lua 5.3 and later; loaded from text so that Lua 5.2 never parses the operators
    bxor, band, rshift, lshift = load([[
        return function(a, b) return a ~ b end, function(a, b) return a & b end,
               function(a, n) return a >> n end, function(a, n) return (a << n) & 0xFFFFFFFF end
    ]])()
end
local unpack = table.unpack or unpack

-- ---- AES-128 decryption (FIPS-197), byte-oriented with precomputed tables ----
local SBOX, INV_SBOX, EXP, LOG = {}, {}, {}, {}
local MUL9, MUL11, MUL13, MUL14 = {}, {}, {}, {}

local function xtime(a)
    a = a * 2
    if a >= 256 then a = bxor(a, 0x11B) end
    return a
end

do
    local x = 1  -- powers of the generator 3 in GF(2^8)
    for i = 0, 254 do
        EXP[i], LOG[x] = x, i
        x = bxor(xtime(x), x)
    end
    local function mul(a, b)
        if a == 0 or b == 0 then return 0 end
        return EXP[(LOG[a] + LOG[b]) % 255]
    end
    for v = 0, 255 do
        local inv = v == 0 and 0 or EXP[(255 - LOG[v]) % 255]
        local s, r = inv, inv
        for _ = 1, 4 do  -- affine transformation: xor of four left rotations, then 0x63
            r = band(lshift(r, 1), 0xFF) + rshift(r, 7)
            s = bxor(s, r)
        end
        s = bxor(s, 0x63)
        SBOX[v], INV_SBOX[s] = s, v
        MUL9[v], MUL11[v], MUL13[v], MUL14[v] = mul(v, 9), mul(v, 11), mul(v, 13), mul(v, 14)
    end
end

-- The 176 round-key bytes of a 16-byte key, index 0 first.
local function expand_key(key)
    local rk, rcon = {}, 1
    for i = 0, 15 do rk[i] = key:byte(i + 1) end
    for i = 16, 175, 4 do
        local t0, t1, t2, t3 = rk[i - 4], rk[i - 3], rk[i - 2], rk[i - 1]
        if i % 16 == 0 then
            t0, t1, t2, t3 = bxor(SBOX[t1], rcon), SBOX[t2], SBOX[t3], SBOX[t0]
            rcon = xtime(rcon)
        end
        rk[i], rk[i + 1] = bxor(rk[i - 16], t0), bxor(rk[i - 15], t1)
        rk[i + 2], rk[i + 3] = bxor(rk[i - 14], t2), bxor(rk[i - 13], t3)
    end
    return rk
end

-- Decrypts the 16 bytes of data at pos (1-based); returns them as a table indexed 0..15.
-- The state is column-major: byte 4 * column + row.
local function decrypt_block(rk, data, pos)
    local s, t = {}, {}
    for i = 0, 15 do s[i] = bxor(data:byte(pos + i), rk[160 + i]) end
    for round = 9, 0, -1 do
        for c = 0, 3 do  -- inverse shift rows and inverse S-box, then the round key
            for r = 0, 3 do
                local i = c * 4 + r
                t[i] = bxor(INV_SBOX[s[((c - r) % 4) * 4 + r]], rk[round * 16 + i])
            end
        end
        if round == 0 then return t end
        for c = 0, 15, 4 do  -- inverse mix columns
            local a0, a1, a2, a3 = t[c], t[c + 1], t[c + 2], t[c + 3]
            s[c] = bxor(bxor(MUL14[a0], MUL11[a1]), bxor(MUL13[a2], MUL9[a3]))
            s[c + 1] = bxor(bxor(MUL9[a0], MUL14[a1]), bxor(MUL11[a2], MUL13[a3]))
            s[c + 2] = bxor(bxor(MUL13[a0], MUL9[a1]), bxor(MUL14[a2], MUL11[a3]))
            s[c + 3] = bxor(bxor(MUL11[a0], MUL13[a1]), bxor(MUL9[a2], MUL14[a3]))
        end
    end
end

local round_keys = {}  -- expanded keys, by key text (a few per capture)

-- AES-128-ECB decryption of data (a multiple of 16 bytes) with a 16-byte key, no padding.
function H.decrypt_ecb(key, data)
    if #key ~= 16 then return nil, "the key is not 16 bytes" end
    if #data % 16 ~= 0 then return nil, "length " .. #data .. " is not a multiple of 16" end
    local rk = round_keys[key]
    if not rk then
        rk = expand_key(key)
        round_keys[key] = rk
    end
    local parts = {}
    for pos = 1, #data, 16 do
        parts[#parts + 1] = string.char(unpack(decrypt_block(rk, data, pos), 0, 15))
    end
    return table.concat(parts)
end

-- Decryption as the devices use it: ECB, then PKCS#7 padding removed. nil and a reason when
-- the length is wrong or the padding does not check out (wrong key or damaged payload).
function H.decrypt_payload(key, data)
    if #data == 0 then return nil, "empty payload" end
    local plain, err = H.decrypt_ecb(key, data)
    if not plain then return nil, err end
    local pad = plain:byte(#plain)
    if pad < 1 or pad > 16 then return nil, "bad padding (wrong key?)" end
    for i = #plain - pad + 1, #plain do
        if plain:byte(i) ~= pad then return nil, "bad padding (wrong key?)" end
    end
    return plain:sub(1, #plain - pad)
end

-- ---- CRC-16 of the payload: reflected polynomial 0x8408, initial value 0 ----
local CRC_TABLE = {}
for i = 0, 255 do
    local c = i
    for _ = 1, 8 do
        if band(c, 1) == 1 then c = bxor(rshift(c, 1), 0x8408) else c = rshift(c, 1) end
    end
    CRC_TABLE[i] = c
end

function H.crc16(data)
    local crc = 0
    for i = 1, #data do
        crc = bxor(rshift(crc, 8), CRC_TABLE[band(bxor(crc, data:byte(i)), 0xFF)])
    end
    return crc
end

-- ---- key log ----
local function key_from_text(text)
    if #text == 16 then return text end
    if #text == 32 and text:match("^%x+$") then  -- also accepted as 32 hex digits
        return (text:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end))
    end
    return nil
end

-- Reads key-log text: returns the keys by device address ("ip:port") and by device id; a
-- later line for the same address or id replaces an earlier one. Other lines are skipped.
function H.parse_keylog(text)
    local by_addr, by_id = {}, {}
    for line in text:gmatch("[^\r\n]+") do
        local id, addr, k = line:match("^ORVIX_KEY%s+(%S+)%s+(%S+:%d+)%s+(%S+)%s*$")
        local key = k and key_from_text(k)
        if key then by_addr[addr], by_id[id] = key, key end
    end
    return by_addr, by_id
end

-- The value of a string member "name" in a JSON text (first occurrence), or nil.
function H.json_string(text, name)
    return text:match('"' .. name .. '"%s*:%s*"([^"]*)"')
end

if Proto == nil then return H end  -- loaded by the test, outside Wireshark

-- ---- the protocol ----
local HEADER_SIZE = 57
local MAX_PAYLOAD = 81920
local MAGIC = "YUXA"
local CMD_REGISTER = 3
local TYPE_ANSWER = 1

-- Written from the library's catalogue by gen-dissector-codes (`make dissector-codes`).
local CMD_NAMES = {
    [1] = "COM_DEV_SEARCH_YX",
    [2] = "COM_MODIFY_IP_PORT_YX",
    [3] = "COM_DEV_REGISTER_YX",
    [4] = "COM_QUERY_DEV_INFO_YX",
    [5] = "COM_READ_PARAMETER_YX",
    [6] = "COM_SET_PARAMETER_YX",
    [7] = "COM_READ_VOL_YX",
    [8] = "COM_SET_VOL_YX",
    [20] = "COM_DEV_RESET_YX",
    [21] = "COM_READ_TIME_YX",
    [22] = "COM_SET_TIME_YX",
    [23] = "COM_CORRECTION_YX",
    [24] = "COM_READ_SYSTEM_VERSION_YX",
    [25] = "COM_NOTIFY_UPDATE_YX",
    [50] = "COM_LOAD_CERTIFICATE_YX",
    [51] = "COM_READ_CERTIFICATE_YX",
    [52] = "COM_DELETE_CERTIFICATE_YX",
    [53] = "COM_LOAD_CERTIFICATE_IN_BATCH_YX",
    [54] = "COM_READ_CERTIFICATE_IN_BATCH_YX",
    [55] = "COM_DELETE_CERTIFICATE_IN_BATCH_YX",
    [56] = "COM_READ_CERTIFICATE_COUNT_YX",
    [60] = "COM_DOWNLOAD_BLACK_AND_WHITE_LIST_YX",
    [65] = "PAK_LOAD_LEFT_CAR_SEAT_YX",
    [70] = "COM_GATE_CONTROL_YX",
    [71] = "COM_MANUAL_THROUGH_YX",
    [72] = "COM_SNAP_PICTURE_YX",
    [73] = "PAK_RESET_DG_YX",
    [74] = "PAK_LED_DISPLAY_YX",
    [75] = "PAK_LOAD_LED_INFO_YX",
    [76] = "COM_PLAY_VOICE_YX",
    [90] = "COM_HEARTBEAT_YX",
    [91] = "COM_UPLOAD_DEV_STATUS_YX",
    [92] = "COM_UPLOAD_RECORD_YX",
    [93] = "COM_UPLOAD_EVENT_YX",
}
local TYPE_NAMES = {[0] = "request", [1] = "answer"}

local orvix = Proto("orvix", "Orvix device protocol")
local f = {
    magic = ProtoField.string("orvix.magic", "Magic"),
    src = ProtoField.string("orvix.src", "Source identifier"),
    dst = ProtoField.string("orvix.dst", "Destination identifier"),
    type = ProtoField.uint8("orvix.type", "Frame type", base.DEC, TYPE_NAMES),
    packet_id = ProtoField.uint32("orvix.packet_id", "Packet id", base.DEC),
    length = ProtoField.uint32("orvix.length", "Payload length", base.DEC),
    cmd = ProtoField.uint16("orvix.cmd", "Command", base.DEC, CMD_NAMES),
    cmd_name = ProtoField.string("orvix.cmd_name", "Command name"),
    crc = ProtoField.uint16("orvix.crc", "CRC", base.HEX),
    crc_ok = ProtoField.bool("orvix.crc_ok", "CRC good"),
    payload = ProtoField.bytes("orvix.payload", "Payload"),
    key_source = ProtoField.string("orvix.key_source", "Payload key"),
    json = ProtoField.string("orvix.json", "JSON text"),
    answer_to = ProtoField.framenum("orvix.answer_to", "Answer to frame", base.NONE),
    rtt_ms = ProtoField.double("orvix.rtt_ms", "Time since request (ms)"),
}
orvix.fields = {f.magic, f.src, f.dst, f.type, f.packet_id, f.length, f.cmd, f.cmd_name,
    f.crc, f.crc_ok, f.payload, f.key_source, f.json, f.answer_to, f.rtt_ms}

local e = {
    bad_crc = ProtoExpert.new("orvix.crc.bad", "CRC does not match the payload",
        expert.group.CHECKSUM, expert.severity.WARN),
    bad_magic = ProtoExpert.new("orvix.magic.bad", "No frame magic where a frame should start",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_length = ProtoExpert.new("orvix.length.bad", "Payload length out of range",
        expert.group.MALFORMED, expert.severity.ERROR),
    no_key = ProtoExpert.new("orvix.key.missing",
        "No key for this connection (registration not captured and no key-log line)",
        expert.group.DECRYPTION, expert.severity.NOTE),
    undecryptable = ProtoExpert.new("orvix.decrypt.failed", "Payload does not decrypt",
        expert.group.DECRYPTION, expert.severity.WARN),
}
orvix.experts = {e.bad_crc, e.bad_magic, e.bad_length, e.no_key, e.undecryptable}

orvix.prefs.tcp_port = Pref.uint("TCP port", 20001, "Port on which the host accepts devices")
orvix.prefs.search_port = Pref.uint("UDP search port", 30001, "Discovery search port")
orvix.prefs.modify_port = Pref.uint("UDP address-change port", 30002, "Address-change port")
orvix.prefs.keylog = Pref.string("Key log file", "",
    "File of ORVIX_KEY lines that decrypts connections whose registration was not captured")

local json_dissector
do
    local ok, d = pcall(Dissector.get, "json")
    if ok then json_dissector = d end
end

local udp_port = Field.new("udp.srcport")  -- present when the frame came over UDP

-- Per capture: connection keys, requests waiting for answers, results of the first pass.
local state

local function read_keylog(path)
    if path == nil or path == "" then return {}, {} end
    local file = io.open(path, "r")
    if not file then return {}, {} end
    local text = file:read("*a") or ""
    file:close()
    return H.parse_keylog(text)
end

local function reset_state()
    local by_addr, by_id = read_keylog(orvix.prefs.keylog)
    state = {keys = {}, requests = {}, pdus = {}, log_addr = by_addr, log_id = by_id}
end
orvix.init = reset_state  -- at the start of every (re)dissection

local function id_text(range)
    return (range:raw():gsub("%z.*$", ""))
end

local function read_header(tvb, off)
    return {
        src = id_text(tvb(off + 4, 20)), src_raw = tvb(off + 4, 20):raw(),
        dst = id_text(tvb(off + 24, 20)), dst_raw = tvb(off + 24, 20):raw(),
        type = tvb(off + 44, 1):uint(), packet_id = tvb(off + 45, 4):uint(),
        length = tvb(off + 49, 4):uint(), cmd = tvb(off + 53, 2):uint(),
        crc = tvb(off + 55, 2):uint(),
    }
end

local function endpoint(addr, port) return tostring(addr) .. ":" .. port end

-- Which key decrypts this payload, and where it came from.
local function choose_key(h, link)
    if h.cmd == CMD_REGISTER then
        -- Bytes 5 to 20 of the device's identifier: its srcID going up, its dstID coming back.
        local id = link.from_device and h.src_raw or h.dst_raw
        return id:sub(5, 20), "registration key (device identifier)"
    end
    local key = state.keys[link.conv]
    if key then return key, "connection key (registration answer)" end
    key = state.log_addr[link.device] or state.log_id[link.from_device and h.src or h.dst]
    if key then return key, "connection key (key log)" end
    return nil, nil
end

-- Decrypts (TCP) or takes (UDP) the payload, learns a connection key from a registration
-- answer, and pairs an answer with its request. Runs once per frame, on the first pass.
local function analyse(h, payload, pinfo, link)
    local r = {crc_ok = H.crc16(payload) == h.crc}
    if link.udp then
        r.text = payload
    else
        local key, source = choose_key(h, link)
        r.key_source = source
        if key then
            r.text, r.error = H.decrypt_payload(key, payload)
            if r.text and h.cmd == CMD_REGISTER and not link.from_device then
                local k = H.json_string(r.text, "aesKey")
                if k and #k == 16 then state.keys[link.conv] = k end
            end
        end
    end
    if h.type == TYPE_ANSWER then
        local req = state.requests[table.concat({link.scope, link.dst, h.packet_id, h.cmd}, "|")]
        if req then r.answer_to, r.rtt_ms = req.frame, (pinfo.abs_ts - req.time) * 1000 end
    else
        state.requests[table.concat({link.scope, link.src, h.packet_id, h.cmd}, "|")] =
            {frame = pinfo.number, time = pinfo.abs_ts}
    end
    return r
end

local function add_header(tree, tvb, off, h)
    tree:add(f.magic, tvb(off, 4))
    tree:add(f.src, tvb(off + 4, 20), h.src)
    tree:add(f.dst, tvb(off + 24, 20), h.dst)
    tree:add(f.type, tvb(off + 44, 1))
    tree:add(f.packet_id, tvb(off + 45, 4))
    tree:add(f.length, tvb(off + 49, 4))
    tree:add(f.cmd, tvb(off + 53, 2))
    tree:add(f.cmd_name, tvb(off + 53, 2), CMD_NAMES[h.cmd] or "unknown")
end

local function add_text(tree, pinfo, text)
    if text == "" then
        tree:add(f.json, "")
        return
    end
    local clear = ByteArray.new(text, true):tvb("Orvix JSON")
    tree:add(f.json, clear(), text)
    if json_dissector then json_dissector:call(clear, pinfo, tree) end
end

-- Shows one whole frame of tvb at off (header and payload present).
local function dissect_frame(tvb, off, pinfo, tree, link)
    local h = read_header(tvb, off)
    local pay = h.length > 0 and tvb(off + HEADER_SIZE, h.length) or nil
    local id = table.concat({pinfo.number, off, tvb(off, HEADER_SIZE):raw()}, "|")
    local r = state.pdus[id]
    if not r then
        r = analyse(h, pay and pay:raw() or "", pinfo, link)
        state.pdus[id] = r
    end
    local name = CMD_NAMES[h.cmd] or ("cmd " .. h.cmd)
    local t = tree:add(orvix, tvb(off, HEADER_SIZE + h.length),
        string.format("Orvix %s %s, packet %u", name, TYPE_NAMES[h.type] or "?", h.packet_id))
    add_header(t, tvb, off, h)
    local crc = t:add(f.crc, tvb(off + 55, 2))
    t:add(f.crc_ok, tvb(off + 55, 2), r.crc_ok):set_generated()
    if not r.crc_ok then crc:add_proto_expert_info(e.bad_crc) end
    local p = pay and t:add(f.payload, pay) or t
    if r.answer_to then
        t:add(f.answer_to, r.answer_to):set_generated()
        t:add(f.rtt_ms, r.rtt_ms):set_generated()
    end
    if r.key_source then t:add(f.key_source, r.key_source):set_generated() end
    if r.text then
        add_text(t, pinfo, r.text)
    elseif r.error then
        p:add_proto_expert_info(e.undecryptable, "Payload does not decrypt: " .. r.error)
    else
        p:add_proto_expert_info(e.no_key)
    end
    link.info[#link.info + 1] = string.format("%s %s id=%u", name, TYPE_NAMES[h.type] or "?",
        h.packet_id)
end

-- A header that cannot start a frame: shown, and the rest of the data is given up.
local function dissect_broken(tvb, off, tree, link, expert_field, why)
    local t = tree:add(orvix, tvb(off), "Orvix, " .. why)
    if tvb:len() - off >= HEADER_SIZE then add_header(t, tvb, off, read_header(tvb, off)) end
    t:add_proto_expert_info(expert_field, why)
    link.info[#link.info + 1] = "[" .. why .. "]"
end

-- The frame at off: bytes it takes, or a negative count of bytes still missing (-1 while the
-- header itself is incomplete: its length field is not known yet).
local function frame_size(tvb, off)
    local rest = tvb:len() - off
    if rest < HEADER_SIZE then return -1 end
    local total = HEADER_SIZE + tvb(off + 49, 4):uint()
    if rest < total then return -(total - rest) end
    return total
end

local function link_of(pinfo, udp)
    local src, dst = endpoint(pinfo.src, pinfo.src_port), endpoint(pinfo.dst, pinfo.dst_port)
    -- The device is the TCP client: its frames go to the port the dissector was found under
    -- (the preference, or a "Decode As" choice).
    local server_port = pinfo.match_uint
    if server_port ~= pinfo.src_port and server_port ~= pinfo.dst_port then
        server_port = orvix.prefs.tcp_port
    end
    local from_device = pinfo.dst_port == server_port
    local device = from_device and src or dst
    local host = from_device and dst or src
    local conv = device .. "-" .. host
    if udp then
        -- A broadcast may leave with the source address 0.0.0.0 and be answered to the host's
        -- real address: discovery answers are paired by the host's port alone.
        src, dst = "udp:" .. pinfo.src_port, "udp:" .. pinfo.dst_port
    end
    return {udp = udp, src = src, dst = dst, from_device = from_device, device = device,
        conv = conv, scope = udp and "udp" or conv, info = {}}
end

-- The columns name the frames of this packet (set last: the JSON dissector writes them too).
local function set_columns(pinfo, link)
    if #link.info == 0 then return end
    pinfo.cols.protocol = "ORVIX"
    pinfo.cols.info = table.concat(link.info, "; ")
end

-- Every whole frame of the segment data; asks TCP for more bytes when a frame is cut off.
local function dissect_tcp(tvb, pinfo, tree)
    local link = link_of(pinfo, false)
    local off, len = 0, tvb:len()
    while off < len do
        if len - off >= 4 and tvb(off, 4):raw() ~= MAGIC then
            dissect_broken(tvb, off, tree, link, e.bad_magic, "no frame magic")
            off = len
            break
        end
        if len - off >= HEADER_SIZE and tvb(off + 49, 4):uint() > MAX_PAYLOAD then
            dissect_broken(tvb, off, tree, link, e.bad_length, "payload length out of range")
            off = len
            break
        end
        local size = frame_size(tvb, off)
        if size < 0 then
            pinfo.desegment_offset = off
            pinfo.desegment_len = size == -1 and DESEGMENT_ONE_MORE_SEGMENT or -size
            off = len
            break
        end
        dissect_frame(tvb, off, pinfo, tree, link)
        off = off + size
    end
    set_columns(pinfo, link)
    return off
end

local function dissect_udp(tvb, pinfo, tree)
    if tvb:len() == 0 then return 0 end
    local link = link_of(pinfo, true)
    if tvb:len() < HEADER_SIZE or tvb(0, 4):raw() ~= MAGIC then
        dissect_broken(tvb, 0, tree, link, e.bad_magic, "not a frame")
    elseif frame_size(tvb, 0) < 0 then
        dissect_broken(tvb, 0, tree, link, e.bad_length, "payload length beyond the datagram")
    else
        dissect_frame(tvb, 0, pinfo, tree, link)
    end
    set_columns(pinfo, link)
    return tvb:len()  -- the host's datagrams end in one NUL byte after the frame
end

function orvix.dissector(tvb, pinfo, tree)
    if state == nil then reset_state() end
    if udp_port() then return dissect_udp(tvb, pinfo, tree) end
    return dissect_tcp(tvb, pinfo, tree)
end

-- ---- registration on the ports of the preferences ----
local registered = {}

local function register_ports()
    local tcp, udp = DissectorTable.get("tcp.port"), DissectorTable.get("udp.port")
    for _, r in ipairs(registered) do r.table:remove(r.port, orvix) end
    registered = {
        {table = tcp, port = orvix.prefs.tcp_port},
        {table = udp, port = orvix.prefs.search_port},
        {table = udp, port = orvix.prefs.modify_port},
    }
    for _, r in ipairs(registered) do r.table:add(r.port, orvix) end
end

function orvix.prefs_changed()
    register_ports()
    reset_state()
end

register_ports()
