// The readers that records_fuzz drives, numbered: the first byte of an input picks one (modulo
// the count), and the seed generator writes its seeds under the same numbers.
#pragma once

#include <cstdint>

namespace fuzz {

enum class Reader : uint8_t {
    kGetResult,
    kDeviceRegisterResponse,
    kDeviceRegister,
    kDeviceInfo,
    kReadSubDeviceResponse,
    kReadTime,
    kReadVersionResponse,
    kNotifyDeviceUpdate,
    kReadParameter,
    kReadVol,
    kReadCertificateResponse,
    kReadCertificateInBatchReceive,
    kDeleteCertificateInBatchSend,
    kReadCertificateTotalCount,
    kRemainSpace,
    kGateControlSend,
    kSnapPictureReceive,
    kTextLedVoice,
    kReportDeviceState,
    kRecordUploadSend,
    kEventReportSend,
    kCount
};

constexpr int kReaderCount = static_cast<int>(Reader::kCount);

}  // namespace fuzz
