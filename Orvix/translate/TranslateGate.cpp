// Converters of the lane: remaining spaces, gate control, manual passage, snapshot and the
// LED / voice text. The flat readers take their members from the top level of the text.
#include "translate/ProtocolTranslate.h"

using namespace translate;

// Converts the lane's records to JSON text and back. The writers fill the payload node they get
// from NewRequest and pass the tree to Write, or leave the whole job to TextRequestToChar. The
// readers of requests look at the top level of the text and do not fetch the command, while the
// snapshot answer goes through ReadAnswer and its first data element. A null record ends a reader
// at once, and so does a text that cannot be parsed.
static_assert(sizeof(RemainSpaceRequest) == 60 && offsetof(RemainSpaceRequest, allSpace) == 56,
              "RemainSpaceRequest layout");
static_assert(BeginsWithRequestHead<RemainSpaceRequest>(), "RemainSpaceRequest head");
// From 56 to 77 there is room for 21 bytes of locationAddr, and userID has to end before the
// aligned userType at 100.
static_assert(sizeof(GateControlRequest) == 104 &&
                  offsetof(GateControlRequest, locationAddr) == 56 &&
                  offsetof(GateControlRequest, userID) == 77 &&
                  offsetof(GateControlRequest, userType) == 100,
              "GateControlRequest layout");
static_assert(BeginsWithRequestHead<GateControlRequest>(), "GateControlRequest head");
// ledDisplayText has 255 bytes at most, from 336 up to speakText at 591. Lengthening it shifts
// speakText and breaks the assert.
static_assert(sizeof(ManualThroughRequest) == 848 &&
                  offsetof(ManualThroughRequest, userType) == 328 &&
                  offsetof(ManualThroughRequest, ledDisplayText) == 336 &&
                  offsetof(ManualThroughRequest, speakText) == 591,
              "ManualThroughRequest layout");
static_assert(BeginsWithRequestHead<ManualThroughRequest>(), "ManualThroughRequest head");
static_assert(sizeof(SnapPictureResponse) == 568 && offsetof(SnapPictureResponse, imageID) == 312,
              "SnapPictureResponse layout");
static_assert(BeginsWithResponseHead<SnapPictureResponse>(), "SnapPictureResponse head");

void RemainSpaceToChar(const RemainSpaceRequest* rec, char* text, int* length) {
    if (rec == nullptr) return;
    nx_json* payload = nullptr;
    Tree root = NewRequest(rec->command, &payload);
    // The key is spelled exactly like this in CharToRemainSpace too; changing it on one side alone
    // would lose the value.
    PutInt(payload, "remaningSpace", rec->remaningSpace);
    PutInt(payload, "allSpace", rec->allSpace);
    Write(std::move(root), text, length);
}

// Fills the two numbers only; the record's command is not taken from the text.
void CharToRemainSpace(RemainSpaceRequest* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadCleared(rec, text);
    if (!root) return;
    rec->remaningSpace = GetInt(root.get(), "remaningSpace");
    rec->allSpace = GetInt(root.get(), "allSpace");
}

// operateType and userType are unsigned on both ways, here and in CharToGateControlSend.
void GateControlSendToChar(const GateControlRequest* rec, char* text, int* length) {
    if (rec == nullptr) return;
    nx_json* payload = nullptr;
    Tree root = NewRequest(rec->command, &payload);
    PutUInt(payload, "operateType", rec->operateType);
    PutText(payload, "locationAddr", rec->locationAddr);
    PutText(payload, "userID", rec->userID);
    PutUInt(payload, "userType", rec->userType);
    Write(std::move(root), text, length);
}

void CharToGateControlSend(GateControlRequest* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadCleared(rec, text);
    if (!root) return;
    // The order differs from the writer's, which has no effect because each member is found by its
    // name.
    rec->userType = GetUInt(root.get(), "userType");
    rec->operateType = GetUInt(root.get(), "operateType");
    GetText(root.get(), "locationAddr", rec->locationAddr);
    GetText(root.get(), "userID", rec->userID);
}

void ManualThroughSendToChar(const ManualThroughRequest* rec, char* text, int* length) {
    if (rec == nullptr) return;
    nx_json* payload = nullptr;
    Tree root = NewRequest(rec->command, &payload);
    PutText(payload, "credenceNo", rec->credenceNo);
    PutText(payload, "userID", rec->userID);
    PutUInt(payload, "userType", rec->userType);
    // throughType is written as a signed number, whereas userType above it is unsigned.
    PutInt(payload, "throughType", rec->throughType);
    PutText(payload, "ledDisplayText", rec->ledDisplayText);
    PutText(payload, "speakText", rec->speakText);
    Write(std::move(root), text, length);
}

// The imageID comes from data element 0; if there is none, the rest of the answer is still
// delivered in rec.
void CharToSnapPictureReceive(SnapPictureResponse* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadAnswer(rec, text);
    if (!root) return;
    if (const nx_json* item = DataElement(root.get(), 0)) {
        GetLongText(item, "imageID", rec->imageID);
    }
}

// The member is called "text" in JSON but content in the record; CharToTextLedVoice makes the same
// match.
void TextLedVoiceToChar(const TextRequest* rec, char* text, int* length) {
    TextRequestToChar(rec, "text", text, length);
}

void CharToTextLedVoice(TextRequest* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadCleared(rec, text);
    if (root) GetLongText(root.get(), "text", rec->content);
}
