// The system's interfaces on Windows: GetAdaptersAddresses gives each
// adapter with its hardware address and unicast addresses.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "common/fs/win32_windows.h"
#include "common/net/net.h"

namespace kelvo::common::net {

namespace {

// Holds no state: a call takes a new snapshot and copies what it needs out of the system's buffer,
// so nothing in the result points into that buffer.
class systemInterfaces final : public InterfaceSource {
 public:
  errs::Result<std::vector<Interface>> Interfaces() override {
    // In and out: it tells the call how much room there is, and on ERROR_BUFFER_OVERFLOW the call
    // stores the size it needs. If that is 20000, the next pass resizes buf to 20000 and asks
    // again.
    ULONG size = 16 * 1024;
    std::vector<std::uint8_t> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list may grow between two calls; a few tries settle it.
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
      buf.resize(size);
      rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // No adapter data is an empty list, not a failure. An overflow that outlasts the fourth try is
    // still in rc and leaves as an error below.
    if (rc == ERROR_NO_DATA) return std::vector<Interface>{};
    if (rc != NO_ERROR) return std::unexpected(fs::win32::Error(rc, "GetAdaptersAddresses"));
    std::vector<Interface> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      Interface iface;
      iface.name = fs::win32::Narrow(a->FriendlyName ? a->FriendlyName : L"").value_or(a->AdapterName);
      iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      // An adapter without a hardware address has length 0, which leaves this empty.
      iface.hardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (!sa) continue;
        if (sa->sa_family == AF_INET) {
          const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
          iface.addrs->push_back({IP(b, b + 4), u->OnLinkPrefixLength});
        } else if (sa->sa_family == AF_INET6) {
          const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
          iface.addrs->push_back({IP(b, b + 16), u->OnLinkPrefixLength});
        }
      }
      out.push_back(std::move(iface));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<InterfaceSource> SystemInterfaces() { return std::make_shared<systemInterfaces>(); }

}  // namespace kelvo::common::net
