// The system's interfaces on Linux: getifaddrs gives the link entries
// (flags and hardware address) and the address entries of every interface.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "common/net/net.h"

namespace kelvo::common::net {

namespace {

int prefixOf(const std::uint8_t* mask, size_t len) {
  int n = 0;
  for (size_t i = 0; i < len; ++i) n += std::popcount(mask[i]);
  return n;
}

class systemInterfaces final : public InterfaceSource {
 public:
  errs::Result<std::vector<Interface>> Interfaces() override {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(errs::Errno(errno, "getifaddrs"));
    std::vector<Interface> out;
    // An interface appears once per address in the list, so its entries are merged by name. The
    // returned reference holds only until the next emplace_back, which may move the vector; the
    // loop fetches it anew for each entry.
    auto find = [&](const char* name) -> Interface& {
      for (auto& i : out) {
        if (i.name == name) return i;
      }
      return out.emplace_back(Interface{name});
    };
    for (auto* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      Interface& iface = find(a->ifa_name);
      iface.loopback = iface.loopback || (a->ifa_flags & IFF_LOOPBACK);
      // Entries may come without an address. The interface is recorded by now, so it is listed
      // even if it has none.
      if (!a->ifa_addr) continue;
      switch (a->ifa_addr->sa_family) {
        case AF_PACKET: {
          auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
          // sll_addr has room for 8 bytes, so the cap keeps the copy inside it when a longer
          // length is reported.
          iface.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
          // An all-zero address is treated as none; otherwise such adapters would be grouped under
          // a MAC of zeros.
          if (std::all_of(iface.hardwareAddr.begin(), iface.hardwareAddr.end(), [](auto b) { return b == 0; })) {
            iface.hardwareAddr.clear();
          }
          break;
        }
        case AF_INET: {
          auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
          auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
          const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
          // The mask is in network byte order, but counting bits does not depend on order. Without
          // a mask the address stands alone as a /32.
          int prefix = m ? prefixOf(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4) : 32;
          // addrs starts out as an empty list, not an error, so it can be dereferenced here.
          iface.addrs->push_back({IP(b, b + 4), prefix});
          break;
        }
        case AF_INET6: {
          auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
          auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
          const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin6_addr);
          int prefix = m ? prefixOf(reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16) : 128;
          iface.addrs->push_back({IP(b, b + 16), prefix});
          break;
        }
        default:
          break;
      }
    }
    ::freeifaddrs(list);
    return out;
  }
};

}  // namespace

std::shared_ptr<InterfaceSource> SystemInterfaces() { return std::make_shared<systemInterfaces>(); }

}  // namespace kelvo::common::net
