// The built-in endpoint values of the categorisation clients. They name
// hosts under the reserved top-level domain "invalid", so that an install
// that was never configured asks nobody: every real deployment sets the
// server hosts in the registry ("MasterTarn", "AddressDNS").
#pragma once

#include "platform/com/types.h"

namespace categorisation {

// Host of the master server of the framed TCP protocol ("MasterTarn").
inline constexpr const char16_t* kDefaultMasterHost = u"master.tarn.invalid";
// Host of the DNS category server ("AddressDNS").
inline constexpr const char16_t* kDefaultDnsServerHost = u"dns.tarn.invalid";
// Suffix under which the DNS category servers answer in their category zone.
inline constexpr const char16_t* kCategoryZoneSuffix = u".zone.tarn.invalid";
// The address that the DNS category servers give for the test name.
inline constexpr BYTE kExpectedTestAddress[4] = {127, 254, 254, 1};
// The web service: host (port 80) and the namespace of its elements.
inline constexpr const char16_t* kWebServiceHost = u"service.tarn.invalid";
inline constexpr const char16_t* kServiceNamespace = u"http://service.tarn.invalid/Tarn";
// The update check: the DNS name of the update record and the download host.
inline constexpr const char16_t* kUpdateRecordName = u"client-update.tarn.invalid";
inline constexpr const char16_t* kUpdateHost = u"updates.tarn.invalid";

}  // namespace categorisation
