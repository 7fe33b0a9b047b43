/*
 * Runs one table of addresses through both forms of the rule, the socket address and the text
 * literal, and through the filter with loopback off and on. Each row names one of three outcomes,
 * and all six answers must agree with it. A second test covers text and socket families that are
 * no IP address, which must come out as neither public nor loopback.
 */
#include "core/http/address_rule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace tessarix::http {
namespace {

// The address as the connect callback sees it.
sockaddr_storage socket_address(const std::string& text) {
  sockaddr_storage s{};
  // Two views of the same zeroed storage; the family is set only by the branch whose parse
  // succeeded, and it decides how the rule reads the bytes.
  auto* a4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
  } else {
    // The test is marked as failed but goes on, and the family stays zero, which the rule refuses.
    ADD_FAILURE() << "not an address: " << text;
  }
  return s;
}

enum class Want { kPublic, kLoopback, kRefused };

TEST(AddressRule, SpecialUseBlocksAreRefusedAndCarriedIPv4IsJudgedAsItself) {
  struct Case {
    const char* address;
    Want want;
  } cases[] = {
      {"8.8.8.8", Want::kPublic},
      {"11.0.0.1", Want::kPublic},
      {"100.128.0.1", Want::kPublic},
      {"172.32.0.1", Want::kPublic},
      {"192.0.1.1", Want::kPublic},
      {"192.0.3.1", Want::kPublic},
      {"198.20.0.1", Want::kPublic},
      {"223.255.255.254", Want::kPublic},
      {"2606:4700::1111", Want::kPublic},
      {"2001:200::1", Want::kPublic},

      {"127.0.0.1", Want::kLoopback},
      {"127.255.0.2", Want::kLoopback},
      {"::1", Want::kLoopback},
      {"::ffff:127.0.0.2", Want::kLoopback},

      {"0.0.0.0", Want::kRefused},
      {"0.1.2.3", Want::kRefused},
      {"10.255.255.1", Want::kRefused},
      {"100.64.0.1", Want::kRefused},
      {"100.127.255.255", Want::kRefused},
      {"169.254.169.254", Want::kRefused},
      {"172.16.0.1", Want::kRefused},
      {"172.31.255.255", Want::kRefused},
      {"192.0.0.1", Want::kRefused},
      {"192.0.0.170", Want::kRefused},
      {"192.0.2.7", Want::kRefused},
      {"192.88.99.1", Want::kRefused},
      {"192.168.1.2", Want::kRefused},
      {"198.18.0.1", Want::kRefused},
      {"198.19.255.255", Want::kRefused},
      {"198.51.100.9", Want::kRefused},
      {"203.0.113.7", Want::kRefused},
      {"224.0.0.1", Want::kRefused},
      {"239.255.255.250", Want::kRefused},
      {"240.0.0.1", Want::kRefused},
      {"255.255.255.255", Want::kRefused},
      {"::", Want::kRefused},
      {"::a00:1", Want::kRefused},
      {"::808:808", Want::kRefused},
      {"::ffff:8.8.8.8", Want::kRefused},
      {"64:ff9b::808:808", Want::kRefused},
      {"2002:808:808::1", Want::kRefused},
      {"::7f00:1", Want::kRefused},
      {"::ffff:10.0.0.1", Want::kRefused},
      {"::ffff:169.254.169.254", Want::kRefused},
      {"::ffff:0:a00:1", Want::kRefused},
      {"64:ff9b::a00:1", Want::kRefused},
      {"64:ff9b::7f00:1", Want::kRefused},
      {"64:ff9b::c612:1", Want::kRefused},
      {"64:ff9b:1::808:808", Want::kRefused},
      {"2002:a00:1::1", Want::kRefused},
      {"2002:c0a8:101::", Want::kRefused},
      {"2002:7f00:1::1", Want::kRefused},
      {"2002::1", Want::kRefused},
      {"2001::1", Want::kRefused},
      {"2001:1ff::1", Want::kRefused},
      {"2001:db8::1", Want::kRefused},
      {"3fff::1", Want::kRefused},
      {"100::1", Want::kRefused},
      {"5f00::1", Want::kRefused},
      {"fc00::1", Want::kRefused},
      {"fd12:3456::1", Want::kRefused},
      {"fe80::1", Want::kRefused},
      {"fec0::1", Want::kRefused},
      {"ff02::1", Want::kRefused},
  };
  for (const auto& c : cases) {
    sockaddr_storage s = socket_address(c.address);
    const auto* sa = reinterpret_cast<const sockaddr*>(&s);
    EXPECT_EQ(public_address(sa), c.want == Want::kPublic) << c.address;
    EXPECT_EQ(public_address(std::string_view(c.address)), c.want == Want::kPublic) << c.address;
    EXPECT_EQ(loopback_address(sa), c.want == Want::kLoopback) << c.address;
    EXPECT_EQ(loopback_address(std::string_view(c.address)), c.want == Want::kLoopback) << c.address;
    EXPECT_EQ(public_address_filter(false)(sa), c.want == Want::kPublic) << c.address;
    // With loopback allowed the filter accepts two of the three outcomes, so only the refused rows
    // may fail it.
    EXPECT_EQ(public_address_filter(true)(sa), c.want != Want::kRefused) << c.address;
  }
}

TEST(AddressRule, WhatIsNotAnAddressIsRefused) {
  // inet_pton takes a bare, complete literal only: a host name, a zone suffix, three IPv4 parts,
  // brackets or a trailing space makes the parse fail, and a failed parse is refused. No name is
  // looked up.
  for (const char* text : {"", "localhost", "example.com", "fe80::1%eth0", "10.0.0", "[::1]", "8.8.8.8 "}) {
    EXPECT_FALSE(public_address(std::string_view(text))) << text;
    EXPECT_FALSE(loopback_address(std::string_view(text))) << text;
  }
  // A plain sockaddr is enough here, since the family is checked before any address bytes are
  // read.
  sockaddr unix_socket{};
  unix_socket.sa_family = AF_UNIX;
  EXPECT_FALSE(public_address(&unix_socket));
  // Allowing loopback does not let in other local kinds of socket.
  EXPECT_FALSE(public_address_filter(true)(&unix_socket));
}

}  // namespace
}  // namespace tessarix::http
