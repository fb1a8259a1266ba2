// The machine's IP addresses by which the agent might be reached: grouped by
// the adapter's hardware address, or as flat lists with subnet masks and
// interface names. The interfaces come from an InterfaceSource (the system's
// own by default), so tests can hand in fixed adapter sets.
#pragma once

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/errs/errors.h"

namespace kelvo::common::net {

// 4 bytes (IPv4) or 16 bytes (IPv6, IPv4 possibly mapped as ::ffff:a.b.c.d).
using IP = std::vector<std::uint8_t>;
// A subnet mask of the same length as its address.
using IPMask = std::vector<std::uint8_t>;

// Dotted decimal for IPv4 and IPv4-mapped addresses, the shortest RFC 5952
// form for IPv6; "<nil>" for an address of another length.
std::string IPString(const IP& ip);
// The text form, in square brackets for IPv6 ("[2001:db8::1]"), ready to be
// followed by ":port".
std::string FormatIPAddr(const IP& ip);

struct Address {
  std::string MAC;  // "00:15:5d:0a:01:02"; empty when the adapter has none
  std::vector<IP> IPs;

  // {"mac":"...","ips":["10.0.0.1",...]}
  std::string ToJSON() const;
};

// One network interface as the system lists it.
struct InterfaceAddr {
  IP ip;
  int prefixLen = 0;
};
struct Interface {
  std::string name;
  bool loopback = false;
  std::vector<std::uint8_t> hardwareAddr;
  // The interface's addresses, or the failure to list them.
  errs::Result<std::vector<InterfaceAddr>> addrs = std::vector<InterfaceAddr>{};
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  virtual errs::Result<std::vector<Interface>> Interfaces() = 0;
};

// The system's interfaces (getifaddrs on Linux, GetAdaptersAddresses on
// Windows).
std::shared_ptr<InterfaceSource> SystemInterfaces();

class Net {
 public:
  virtual ~Net() = default;
  virtual errs::Result<std::vector<std::shared_ptr<Address>>> Addresses() = 0;
  struct Subnets {
    std::vector<IP> ips;
    std::vector<IPMask> masks;
    std::vector<std::string> names;
  };
  virtual errs::Result<Subnets> AddressesAndSubnets() = 0;
};

// Stateless and safe from any thread; source defaults to SystemInterfaces().
std::shared_ptr<Net> New(std::shared_ptr<InterfaceSource> source = nullptr);

// Not used by the agent's own operations; kept for the tools that pick a
// listening port from a range such as "8000-8100".
const errs::Err& ErrNoFreePort();
const std::regex& PortRangePattern();

}  // namespace kelvo::common::net
