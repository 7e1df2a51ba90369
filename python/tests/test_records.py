"""Records through the library's converters: builders, readers that must not touch the
caller's text, text fields that must keep room for their NUL, and texts far beyond one frame."""
import json

import pytest

from orvix import records


def test_builder_and_reader_round_trip_a_text_request():
    req = records.TextRequest(command=b"COM_SET_TIME_YX", content="2026-12-24 08:00:00")
    text = req.to_json("SetTime")
    assert req.to_json("SetTimeToChar") == text
    message = json.loads(text)
    assert message["command"] == "COM_SET_TIME_YX"
    assert message["data"] == [{"time": "2026-12-24 08:00:00"}]
    led = records.TextRequest.from_json(b'{"text":"\xd3\xe0\xce\xbb 12"}', "CharToTextLedVoice")
    assert led.content == b"\xd3\xe0\xce\xbb 12"  # GBK bytes pass byte for byte


def test_reader_leaves_the_callers_text_alone():
    text = bytearray(b'{"command":"COM_READ_TIME_YX","result":0,'
                     b'"data":[{"time":"2026-12-24 08:00:01"}]}')
    before = bytes(text)
    rec = records.ReadTimeResponse.from_json(text)
    assert (rec.command, rec.result, rec.time) == (b"COM_READ_TIME_YX", 0, b"2026-12-24 08:00:01")
    assert bytes(text) == before
    assert records.get_result(text) == 0 and bytes(text) == before
    assert records.get_result(b"not json") == 1


def test_reader_of_nested_lists():
    text = json.dumps({"command": "COM_UPLOAD_RECORD_YX", "eventCode": 7, "data": [{
        "deviceID": "CAM00000000000000001", "credenceNo": "C1",
        "picture": [{"picName": "a.jpg"}, {"picName": "b.jpg"}]}]})
    rec = records.RecordUploadReport.from_json(text)
    assert rec.eventCode == 7 and rec.credenceNo == b"C1"
    assert [p.value for p in rec.picName[:3]] == [b"a.jpg", b"b.jpg", b""]
    as_dict = rec.as_dict("utf-8")
    assert as_dict["deviceID"] == "CAM00000000000000001" and as_dict["picName"][1] == "b.jpg"


@pytest.mark.parametrize("record, call, error", [
    (records.TextRequest(), lambda r: r.to_json(), TypeError),          # several builders
    (records.TextRequest(), lambda r: r.to_json("CharToReadTime"), ValueError),
    (records.ReadTimeResponse(), lambda r: r.to_json(), TypeError),     # reader only
    (records.TextRequest(), lambda r: setattr(r, "content", b"x" * 256), ValueError),
    (records.TextRequest(), lambda r: type(r).from_json(42, "CharToTextLedVoice"), TypeError),
])
def test_misuse_raises(record, call, error):
    with pytest.raises(error):
        call(record)


def test_text_field_takes_its_size_less_one():
    rec = records.TextRequest()
    rec.content = b"x" * 255
    assert rec.content == b"x" * 255


def test_builder_text_longer_than_a_frame_is_whole():
    batch = records.LoadCertificateInBatchRequest(command=b"COM_LOAD_CERTIFICATE_IN_BATCH_YX")
    batch.count = records.ORVIX_BATCH_CERTIFICATES
    for cert in batch.certificate:
        cert.credenceNo = b"\x01" * 254  # every byte escaped on the way out
        cert.userName = b"u" * 254
    text = batch.to_json()
    assert len(text) > records.ORVIX_MAX_PAYLOAD
    message = json.loads(text)
    assert len(message["data"]) == records.ORVIX_BATCH_CERTIFICATES
    assert message["data"][-1]["credenceNo"] == "\x01" * 254
