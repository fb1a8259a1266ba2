/*
 * Checks filtering, grouping, sorting, masks, error text and formatting, mostly on fixed adapter
 * sets handed in through a fake source. Small helpers build interfaces from text and turn results
 * back into text, so the expectations stay readable and compare contents instead of shared
 * pointers. One test uses the real system's interfaces and therefore checks only what must hold on
 * any machine.
 */
#include "common/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace kelvo::common::net {
namespace {

IP ip(const std::string& text) {
  std::uint8_t b[16];
  if (::inet_pton(AF_INET, text.c_str(), b) == 1) return IP(b, b + 4);
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), b), 1) << text;
  return IP(b, b + 16);
}

class FixedSource final : public InterfaceSource {
 public:
  explicit FixedSource(errs::Result<std::vector<Interface>> ifaces) : ifaces_(std::move(ifaces)) {}
  // Returns a copy, so repeated calls on one Net see the same interfaces or the same error.
  errs::Result<std::vector<Interface>> Interfaces() override { return ifaces_; }

 private:
  errs::Result<std::vector<Interface>> ifaces_;
};

Interface iface(std::string name, std::vector<std::uint8_t> mac, std::vector<std::pair<std::string, int>> addrs,
                bool loopback = false) {
  // The member left out, addrs, takes its default of an empty list, which the loop below can then
  // fill.
  Interface i{std::move(name), loopback, std::move(mac)};
  for (auto& [a, p] : addrs) i.addrs->push_back({ip(a), p});
  return i;
}

std::vector<std::pair<std::string, std::vector<std::string>>> texts(const std::vector<std::shared_ptr<Address>>& as) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& a : as) {
    auto& e = out.emplace_back(a->MAC, std::vector<std::string>{});
    for (const auto& i : a->IPs) e.second.push_back(IPString(i));
  }
  return out;
}

const std::vector<std::uint8_t> kMacA{0x00, 0x15, 0x5d, 0x0a, 0x01, 0x02};
const std::vector<std::uint8_t> kMacB{0x00, 0x15, 0x5d, 0x0a, 0x01, 0x03};

TEST(Addresses, GroupsSortsAndFilters) {
  using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    std::string name;
    std::vector<Interface> ifaces;
    Groups want;
  } cases[] = {
      {"loopback only", {iface("lo", {}, {{"127.0.0.1", 8}, {"::1", 128}}, true)}, {}},
      {"sorted as text",
       {iface("eth0", kMacA, {{"10.0.0.9", 24}, {"10.0.0.10", 24}})},
       {{"00:15:5d:0a:01:02", {"10.0.0.10", "10.0.0.9"}}}},
      {"link-local IPv6 dropped",
       {iface("eth0", kMacA, {{"fe80::1", 64}, {"192.168.1.5", 24}})},
       {{"00:15:5d:0a:01:02", {"192.168.1.5"}}}},
      {"team and member share a MAC",
       {iface("team", kMacA, {{"10.0.0.2", 24}}), iface("member", kMacA, {{"10.0.1.2", 24}, {"10.0.0.2", 24}})},
       {{"00:15:5d:0a:01:02", {"10.0.0.2", "10.0.0.2", "10.0.1.2"}}}},
      {"every irrelevant kind",
       {iface("eth0", kMacA,
              {{"169.254.3.4", 16}, {"224.0.0.251", 32}, {"239.1.1.1", 32}, {"0.0.0.0", 0}, {"::", 0},
               {"ff02::fb", 128}, {"ff01::1", 128}, {"ff05::2", 128}, {"::ffff:127.0.0.1", 104}})},
       {}},
      {"private, global and mapped addresses count; groups sorted by first IP",
       {iface("eth1", kMacB, {{"2001:db8::1", 64}, {"172.16.0.1", 16}}),
        iface("wg0", {}, {{"::ffff:10.9.9.9", 120}})},
       {{"", {"10.9.9.9"}}, {"00:15:5d:0a:01:03", {"172.16.0.1", "2001:db8::1"}}}},
      {"an adapter that is down still counts; one whose addresses fail is dropped",
       [] {
         // Interface has no up or down flag, so "down" is only a name here. The second adapter
         // gets its error afterwards, which is why the row is built in a lambda.
         std::vector<Interface> v{iface("down", kMacA, {{"10.1.1.1", 8}}), iface("broken", kMacB, {})};
         v[1].addrs = std::unexpected(errs::Plain("boom"));
         return v;
       }(),
       {{"00:15:5d:0a:01:02", {"10.1.1.1"}}}},
  };
  for (auto& c : cases) {
    auto n = New(std::make_shared<FixedSource>(c.ifaces));
    auto got = n->Addresses();
    // Even the row with a failing adapter must succeed as a whole, and a row with nothing left
    // must give an empty list instead of an error.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(texts(*got), c.want) << c.name;
  }
}

TEST(Addresses, SubnetsAreParallelListsInDeliveryOrder) {
  auto n = New(std::make_shared<FixedSource>(std::vector<Interface>{
      iface("eth0", kMacA, {{"10.0.0.9", 24}, {"fe80::1", 64}, {"2001:db8::5", 56}}),
      iface("eth1", {}, {{"192.168.7.1", 20}})}));
  auto s = n->AddressesAndSubnets();
  ASSERT_TRUE(s);
  // Four addresses go in and three come out: fe80::1 must vanish from all the lists, or the
  // indexes below would no longer match.
  ASSERT_EQ(s->ips.size(), 3u);
  EXPECT_EQ(IPString(s->ips[0]), "10.0.0.9");
  EXPECT_EQ(s->masks[0], (IPMask{255, 255, 255, 0}));
  EXPECT_EQ(IPString(s->ips[1]), "2001:db8::5");
  // A /56 prefix fills seven whole bytes and leaves the other nine at 0.
  EXPECT_EQ(s->masks[1], (IPMask{255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // For /20 four bits remain after two whole bytes, giving 11110000, or 240.
  EXPECT_EQ(s->masks[2], (IPMask{255, 255, 240, 0}));
  // Names repeat per address, so eth0 appears once for each of its two remaining addresses.
  EXPECT_EQ(s->names, (std::vector<std::string>{"eth0", "eth0", "eth1"}));
}

TEST(Addresses, ListingFailureCarriesTheTextTwice) {
  auto n = New(std::make_shared<FixedSource>(std::unexpected(errs::Plain("netlink down"))));
  auto a = n->Addresses();
  ASSERT_FALSE(a);
  // The inner enumeration and Addresses each wrap the error once, which puts the same text in
  // front twice.
  EXPECT_EQ(errs::Nearest(a.error())->Message(),
            "failed to list network interfaces: failed to list network interfaces: netlink down");
  auto text = a.error()->Text();
  // Different first and last positions prove that the text occurs at least twice.
  EXPECT_NE(text.find("failed to list network interfaces"), text.rfind("failed to list network interfaces")) << text;
  EXPECT_NE(text.find("netlink down"), std::string::npos);
  auto s = n->AddressesAndSubnets();
  ASSERT_FALSE(s);
}

TEST(Addresses, SystemInterfacesAnswer) {
  // The real machine: whatever it has, the call works and lists no loopback.
  auto a = New()->Addresses();
  ASSERT_TRUE(a) << a.error()->Text();
  for (const auto& addr : *a) {
    // rfind with position 0 can match only at the start, so it returns 0 exactly when the text
    // begins with "127.". A machine with no usable address passes with an empty list.
    for (const auto& i : addr->IPs) EXPECT_NE(IPString(i).rfind("127.", 0), 0u);
  }
}

// The rows cover the choice of the zero run: of two equal runs the first is shortened, a single
// zero group stays as 0, and an all-zero address becomes just "::".
TEST(FormatIPAddr, BracketsOnlyIPv6) {
  struct {
    std::string in, text, formatted;
  } cases[] = {
      {"192.168.1.5", "192.168.1.5", "192.168.1.5"},
      {"::ffff:192.168.1.5", "192.168.1.5", "192.168.1.5"},
      {"fe80::1", "fe80::1", "[fe80::1]"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "[2001:db8::1:0:0:1]"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]"},
      {"::", "::", "[::]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPString(ip(c.in)), c.text);
    EXPECT_EQ(FormatIPAddr(ip(c.in)), c.formatted);
  }
  // The mapped address must appear in dotted form in the JSON as well, since ToJSON uses the same
  // text form.
  Address a{"00:15:5d:0a:01:02", {ip("10.0.0.1"), ip("::ffff:1.2.3.4")}};
  EXPECT_EQ(a.ToJSON(), R"({"mac":"00:15:5d:0a:01:02","ips":["10.0.0.1","1.2.3.4"]})");
}

}  // namespace
}  // namespace kelvo::common::net
