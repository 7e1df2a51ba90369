// Converters of the credentials: single certificates, certificate lists in the text or in a
// file, batch deletion, the certificate count and black and white list entries.
#include "translate/ProtocolTranslate.h"

using namespace translate;

// Turns credential records into JSON text and JSON text back into records. A writer builds an
// nx_json tree, puts the record's members into it under fixed names and gives the tree to Write; a
// reader parses the text and copies members by name, the answers from the first element of their
// data. PutCertificate and GetCertificate are the shared pair for the Certificate structure, so
// single and batch requests carry the same members. The functions keep no state between calls, and
// the asserts stop the build when a record's layout shifts.
static_assert(sizeof(Certificate) == 1236 && alignof(Certificate) == 4, "Certificate layout");
// opTime and placeLockNo start at 627 and 914, which are not multiples of 4. An integer placed
// directly before one of them would move it and break the offsets.
static_assert(offsetof(Certificate, userType) == 88 && offsetof(Certificate, credenceNo) == 96 &&
                  offsetof(Certificate, opTime) == 627 &&
                  offsetof(Certificate, placeLockNo) == 914 &&
                  offsetof(Certificate, reserved) == 1169,
              "Certificate field offsets");
// 52 bytes before the certificate plus its 1236 give exactly 1288, so nothing follows it, not even
// padding.
static_assert(sizeof(LoadCertificateRequest) == 1288 &&
                  offsetof(LoadCertificateRequest, certificate) == 52,
              "LoadCertificateRequest layout");
static_assert(BeginsWithRequestHead<LoadCertificateRequest>(), "LoadCertificateRequest head");
static_assert(sizeof(ReadCertificateResponse) == 1548 &&
                  offsetof(ReadCertificateResponse, certificate) == 312,
              "ReadCertificateResponse layout");
static_assert(BeginsWithResponseHead<ReadCertificateResponse>(), "ReadCertificateResponse head");
// The elements follow each other without gaps: certificate i starts at 56 + 1236 * i, so the third
// one (i = 2) is at 2528.
static_assert(offsetof(LoadCertificateInBatchRequest, count) == 52 &&
                  offsetof(LoadCertificateInBatchRequest, certificate) == 56 &&
                  sizeof(LoadCertificateInBatchRequest) ==
                      56 + ORVIX_BATCH_CERTIFICATES * sizeof(Certificate),
              "LoadCertificateInBatchRequest layout");
static_assert(BeginsWithRequestHead<LoadCertificateInBatchRequest>(),
              "LoadCertificateInBatchRequest head");
static_assert(sizeof(LoadCertificateInBatchSendRequest) == 340 &&
                  offsetof(LoadCertificateInBatchSendRequest, opTime) == 307,
              "LoadCertificateInBatchSendRequest layout");
static_assert(BeginsWithRequestHead<LoadCertificateInBatchSendRequest>(),
              "LoadCertificateInBatchSendRequest head");
static_assert(sizeof(ReadCertificateInBatchResponse) == 568, "ReadCertificateInBatchResponse");
static_assert(BeginsWithResponseHead<ReadCertificateInBatchResponse>(),
              "ReadCertificateInBatchResponse head");
// Unlike the other requests here, this record is not checked for a request head: opTime already
// starts at byte 4, and neither of its converters handles a command.
static_assert(sizeof(DeleteCertificateInBatchRequest) == 36 &&
                  offsetof(DeleteCertificateInBatchRequest, opTime) == 4,
              "DeleteCertificateInBatchRequest layout");
static_assert(sizeof(ReadCertificateCountResponse) == 316 &&
                  offsetof(ReadCertificateCountResponse, count) == 312,
              "ReadCertificateCountResponse layout");
static_assert(BeginsWithResponseHead<ReadCertificateCountResponse>(),
              "ReadCertificateCountResponse head");
static_assert(sizeof(BlackAndWhiteListRequest) == 1176 &&
                  offsetof(BlackAndWhiteListRequest, carNo) == 120 &&
                  offsetof(BlackAndWhiteListRequest, remark) == 1140 &&
                  offsetof(BlackAndWhiteListRequest, sheetType) == 1172,
              "BlackAndWhiteListRequest layout");
static_assert(BeginsWithRequestHead<BlackAndWhiteListRequest>(), "BlackAndWhiteListRequest head");

// The eleven certificate members, in the order the devices expect them.
static void PutCertificate(nx_json* object, const Certificate& c) {
    // The names must stay identical to those in GetCertificate, which finds the members by name; a
    // new member needs a line in both functions.
    PutText(object, "startTime", c.startTime);
    PutText(object, "endTime", c.endTime);
    PutText(object, "subDeviceID", c.subDeviceID);
    PutUInt(object, "userType", c.userType);
    PutUInt(object, "credenceType", c.credenceType);
    PutText(object, "credenceNo", c.credenceNo);
    PutText(object, "userName", c.userName);
    PutText(object, "userID", c.userID);
    PutText(object, "opTime", c.opTime);
    PutText(object, "placeNo", c.placeNo);
    PutText(object, "placeLockNo", c.placeLockNo);
}

// Counterpart of PutCertificate. Members are looked up by name, so their order in the text does
// not matter here.
static void GetCertificate(const nx_json* object, Certificate* c) {
    GetText(object, "startTime", c->startTime);
    GetText(object, "endTime", c->endTime);
    GetText(object, "subDeviceID", c->subDeviceID);
    c->userType = GetUInt(object, "userType");
    c->credenceType = GetUInt(object, "credenceType");
    GetText(object, "credenceNo", c->credenceNo);
    GetText(object, "userName", c->userName);
    GetText(object, "userID", c->userID);
    GetText(object, "opTime", c->opTime);
    GetText(object, "placeNo", c->placeNo);
    GetText(object, "placeLockNo", c->placeLockNo);
}

// A null record returns before text or length is touched. NewRequest hands back the node to fill
// through payload; that node belongs to the tree, so it must not be used once root has been moved
// into Write.
void LoadCertificateToChar(const LoadCertificateRequest* rec, char* text, int* length) {
    if (rec == nullptr) return;
    nx_json* payload = nullptr;
    Tree root = NewRequest(rec->command, &payload);
    PutCertificate(payload, rec->certificate);
    Write(std::move(root), text, length);
}

// Read and delete name the certificate by its number alone.
void ReadCertificateToChar(const TextRequest* rec, char* text, int* length) {
    // There is no null check of its own here; rec goes straight to TextRequestToChar.
    TextRequestToChar(rec, "credenceNo", text, length);
}

// Passes the same member name as ReadCertificateToChar, so the two texts can differ only through
// what rec carries, such as its command.
void DeleteCertificateToChar(const TextRequest* rec, char* text, int* length) {
    TextRequestToChar(rec, "credenceNo", text, length);
}

// ReadAnswer deals with the part common to all answers. The certificate is then taken from element
// 0 of the data alone; further elements are ignored, and without an element the certificate stays
// as ReadAnswer left it.
void CharToReadCertificateResponse(ReadCertificateResponse* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadAnswer(rec, text);
    if (!root) return;
    if (const nx_json* item = DataElement(root.get(), 0)) GetCertificate(item, &rec->certificate);
}

// Writes the certificate's members directly at the top level, with no command and no data around
// them, unlike LoadCertificateToChar.
void CertificateToChar(const Certificate* rec, char* text, int* length) {
    if (rec == nullptr) return;
    Tree root = NewRoot();
    PutCertificate(root.get(), *rec);
    Write(std::move(root), text, length);
}

void LoadCertificateInBatchToChar(const LoadCertificateInBatchRequest* rec, char* text,
                                  int* length) {
    if (rec == nullptr) return;
    // The tree is put together by hand because NewRequest gives back a single payload node, while
    // this request needs one object per certificate. With a count of 0 the array is still created,
    // but no certificate is added to it.
    Tree root = NewRoot();
    PutCommand(root.get(), rec->command);
    nx_json* data = createMyJson_array("data", root.get());
    // One element per certificate; a count beyond the record's array stops at its end.
    for (int i = 0; i < rec->count && i < ORVIX_BATCH_CERTIFICATES; ++i) {
        // Array elements have no name, hence the nullptr; the new object is already attached to
        // data when PutCertificate fills it.
        PutCertificate(addMyJson_object(nullptr, data), rec->certificate[i]);
    }
    Write(std::move(root), text, length);
}

// Carries no certificates itself: it names the file that holds the list by fileID and adds the
// time of the operation.
void LoadCertificateInBatchSendToChar(const LoadCertificateInBatchSendRequest* rec, char* text,
                                      int* length) {
    if (rec == nullptr) return;
    nx_json* payload = nullptr;
    Tree root = NewRequest(rec->command, &payload);
    PutText(payload, "fileID", rec->fileID);
    PutText(payload, "opTime", rec->opTime);
    Write(std::move(root), text, length);
}

// Only the first data element is asked for fileID; an answer without data still keeps what
// ReadAnswer stored.
void CharToReadCertificateInBatchReceive(ReadCertificateInBatchResponse* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadAnswer(rec, text);
    if (!root) return;
    if (const nx_json* item = DataElement(root.get(), 0)) GetLongText(item, "fileID", rec->fileID);
}

// Builds a text of the shape {"CredenceType":{"credenceType":2},"opTime":"..."}. The outer name
// starts with a capital, the inner one does not.
void DeleteCertificateInBatchSendToChar(const DeleteCertificateInBatchRequest* rec, char* text,
                                        int* length) {
    if (rec == nullptr) return;
    Tree root = NewRoot();
    // This object has to be added before opTime, because CharToDeleteCertificateInBatchSend looks
    // for the kind in the first member.
    nx_json* kind = addMyJson_object("CredenceType", root.get());
    PutUInt(kind, "credenceType", rec->credenceType);
    PutText(root.get(), "opTime", rec->opTime);
    Write(std::move(root), text, length);
}

void CharToDeleteCertificateInBatchSend(DeleteCertificateInBatchRequest* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadCleared(rec, text);
    if (!root) return;
    // The kind sits in the first top-level member, whatever its name.
    const nx_json* first = my_nx_json_item(root.get(), 0);
    // If opTime came first in the text, the first member would be a string and credenceType would
    // not be read, while opTime below would still be found.
    if (first->type == NX_JSON_OBJECT) rec->credenceType = GetUInt(first, "credenceType");
    // Looked up by name at the top level, so this works wherever the member stands and also when
    // the kind was skipped.
    GetText(root.get(), "opTime", rec->opTime);
}

// The total is a member of the first data element, not of the answer's top level, and it is read
// as a signed number.
void CharToReadCertificateTotalCount(ReadCertificateCountResponse* rec, char* text) {
    if (rec == nullptr) return;
    Parsed root = ReadAnswer(rec, text);
    if (!root) return;
    if (const nx_json* item = DataElement(root.get(), 0)) rec->count = GetInt(item, "count");
}

// One list entry per request. status and sheetType are written as signed numbers, unlike the
// unsigned userType and credenceType of a certificate.
void DownloadBlackAndWhiteListToChar(const BlackAndWhiteListRequest* rec, char* text, int* length) {
    if (rec == nullptr) return;
    nx_json* payload = nullptr;
    Tree root = NewRequest(rec->command, &payload);
    PutInt(payload, "status", rec->status);
    PutText(payload, "startTime", rec->startTime);
    PutText(payload, "endTime", rec->endTime);
    PutText(payload, "carNo", rec->carNo);
    PutText(payload, "userID", rec->userID);
    PutText(payload, "userName", rec->userName);
    PutText(payload, "opTime", rec->opTime);
    PutText(payload, "remark", rec->remark);
    PutInt(payload, "sheetType", rec->sheetType);
    Write(std::move(root), text, length);
}
