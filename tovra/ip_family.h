#ifndef TOVRA_IP_FAMILY_H_
#define TOVRA_IP_FAMILY_H_

namespace tovra {

// An address family: of an address, of a record type (A or AAAA), or of the connection a
// request may use.
enum class IpFamily { kV4, kV6 };

}  // namespace tovra

#endif  // TOVRA_IP_FAMILY_H_
