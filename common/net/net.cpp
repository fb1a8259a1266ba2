/*
 * Turns the interfaces delivered by an InterfaceSource into a list of usable addresses and formats
 * addresses as text. Both queries share one enumeration that drops loopback interfaces, failed
 * address lists, malformed entries and irrelevant addresses. One query then groups and sorts by
 * hardware address, while the other keeps delivery order in parallel lists. The text form is also
 * the sort key, so changing it changes the order of the results.
 */
#include "common/net/net.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/errs/value.h"

namespace kelvo::common::net {

namespace {

bool isMapped(const IP& ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// The 4-byte form of an IPv4 or IPv4-mapped address, else empty.
IP to4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (isMapped(ip)) return IP(ip.begin() + 12, ip.end());
  return {};
}

// Addresses nobody reaches the machine by: loopback, multicast of every
// scope, unspecified and link-local unicast.
bool irrelevant(const IP& ip) {
  if (IP v4 = to4(ip); !v4.empty()) {
    if (v4[0] == 127) return true;                    // loopback
    // The top four bits 1110 cover first bytes 224 to 239.
    if ((v4[0] & 0xF0) == 0xE0) return true;          // multicast, link-local multicast included
    if (v4 == IP{0, 0, 0, 0}) return true;            // unspecified
    if (v4[0] == 169 && v4[1] == 254) return true;    // link-local unicast
    return false;
  }
  // Any other length is dropped, which also keeps the index reads below in range.
  if (ip.size() != 16) return true;
  if (ip[0] == 0xff) return true;                     // multicast of every scope
  if (std::all_of(ip.begin(), ip.end() - 1, [](auto b) { return b == 0; }) && ip[15] <= 1) {
    return true;                                      // :: and ::1
  }
  // Ten fixed bits leave the second byte free from 0x80 to 0xbf.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

// Fills whole bytes while at least 8 bits remain, then one partial byte. For prefix 20 and length
// 4 that is ff, ff, then 0xff << 4 cut to f0, and the last byte stays 0. The caller keeps prefix
// within 0 and len * 8.
IPMask maskOf(int prefix, size_t len) {
  IPMask m(len, 0);
  for (size_t i = 0; i < len && prefix > 0; ++i, prefix -= 8) {
    m[i] = prefix >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - prefix));
  }
  return m;
}

// An empty hardware address gives an empty string, which later serves as the group key for
// adapters without one.
std::string macText(const std::vector<std::uint8_t>& hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) out += fmt::format("{}{:02x}", i ? ":" : "", hw[i]);
  return out;
}

struct Delivered {
  IP ip;
  IPMask mask;
  std::string name, mac;
};

// Fails only when the listing itself fails; an interface whose own addresses could not be read is
// skipped.
errs::Result<std::vector<Delivered>> enumerate(InterfaceSource& src) {
  auto ifaces = src.Interfaces();
  if (!ifaces) return std::unexpected(errs::WrapMessage("failed to list network interfaces", ifaces.error()));
  std::vector<Delivered> out;
  for (const auto& iface : *ifaces) {
    // Interfaces that are down still count: a cable may be plugged in later.
    if (iface.loopback || !iface.addrs) continue;
    for (const auto& a : *iface.addrs) {
      size_t bits = a.ip.size() * 8;
      // Bad entries are skipped one by one, so the interface keeps its other addresses and maskOf
      // gets a prefix that fits.
      if ((a.ip.size() != 4 && a.ip.size() != 16) || a.prefixLen < 0 || static_cast<size_t>(a.prefixLen) > bits) {
        continue;
      }
      if (irrelevant(a.ip)) continue;
      out.push_back({a.ip, maskOf(a.prefixLen, a.ip.size()), iface.name, macText(iface.hardwareAddr)});
    }
  }
  return out;
}

class network final : public Net {
 public:
  explicit network(std::shared_ptr<InterfaceSource> src) : src_(std::move(src)) {}

  errs::Result<std::vector<std::shared_ptr<Address>>> Addresses() override {
    auto all = enumerate(*src_);
    // enumerate has already wrapped the error with this text, so it appears twice in the message;
    // a test expects exactly that.
    if (!all) return std::unexpected(errs::WrapMessage("failed to list network interfaces", all.error()));
    // Interfaces with the same hardware address merge into one group, and repeated addresses are
    // kept.
    std::map<std::string, std::vector<IP>> groups;
    for (auto& d : *all) groups[d.mac].push_back(std::move(d.ip));
    std::vector<std::shared_ptr<Address>> out;
    for (auto& [mac, ips] : groups) {
      // Compared as text on purpose: the cloud expects this order.
      std::stable_sort(ips.begin(), ips.end(), [](const IP& a, const IP& b) { return IPString(a) < IPString(b); });
      out.push_back(std::make_shared<Address>(Address{mac, std::move(ips)}));
    }
    // front() is valid because a group is created only when an address is pushed into it. Groups
    // with equal first addresses stay in hardware address order, as the map delivered them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return IPString(a->IPs.front()) < IPString(b->IPs.front());
    });
    return out;
  }

  errs::Result<Subnets> AddressesAndSubnets() override {
    auto all = enumerate(*src_);
    if (!all) return std::unexpected(errs::WrapMessage("failed to list network interfaces", all.error()));
    Subnets s;
    // Each entry adds to all three lists, so one index refers to the same address throughout.
    for (auto& d : *all) {
      s.ips.push_back(std::move(d.ip));
      s.masks.push_back(std::move(d.mask));
      s.names.push_back(std::move(d.name));
    }
    return s;
  }

 private:
  std::shared_ptr<InterfaceSource> src_;
};

}  // namespace

std::string IPString(const IP& ip) {
  if (IP v4 = to4(ip); !v4.empty()) return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  if (ip.size() != 16) return "<nil>";
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // RFC 5952: the longest run of two or more zero groups (the first of equal
  // runs) becomes "::".
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Starting bestLen at 1 with a strict comparison rules out a single zero group and lets the
    // first of equal runs win. In 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 tie, so best stays 2.
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i supplies the last step: with best 2 and bestLen 2, i goes to 3 and then
      // to 4, the first group after the run.
      i += bestLen - 1;
      continue;
    }
    // No colon is added at the start or right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string FormatIPAddr(const IP& ip) {
  // Mapped addresses print as dotted decimal, so they go without brackets too.
  if (!to4(ip).empty()) return IPString(ip);
  return "[" + IPString(ip) + "]";
}

std::string Address::ToJSON() const {
  std::string out = "{\"mac\":";
  errs::AppendJSONString(out, MAC);
  out += ",\"ips\":[";
  for (size_t i = 0; i < IPs.size(); ++i) {
    if (i) out += ',';
    errs::AppendJSONString(out, IPString(IPs[i]));
  }
  return out + "]}";
}

std::shared_ptr<Net> New(std::shared_ptr<InterfaceSource> source) {
  return std::make_shared<network>(source ? std::move(source) : SystemInterfaces());
}

const errs::Err& ErrNoFreePort() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // being destroyed.
  static const errs::Err& e = *new errs::Err(errs::Plain("no free port found in the specified range"));
  return e;
}

const std::regex& PortRangePattern() {
  // Group 1 is the first port and group 2 the optional second one, unmatched for a single port.
  // Only the shape is checked: "99999-1" matches as well.
  static const std::regex re(R"(^(\d+)(?:[-:](\d+))?$)");
  return re;
}

}  // namespace kelvo::common::net
