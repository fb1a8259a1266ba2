// Code signatures on the simulated machine. A signed executable carries one
// block at its end: the signer's certificate (DER), an ECDSA P-256 signature
// (SHA-256, DER) over every byte before the block, and a 16-byte trailer
// (certificate length and signature length as 32-bit little-endian numbers,
// then "KSIGBLK1"). A program still runs with the block appended: an ELF
// file's loader ignores trailing bytes, and a script stops at its "exit".
//
// One code-signing authority per build tree issues every publisher's
// certificate; each machine trusts its root (<root>/codesign/root.crt,
// installed by InitMachine). The build signs KelvoAgent as the publisher
// kPublisher; `kelvo-sim sign` signs test installers as any publisher.
//
// Verification answers as WinVerifyTrust does: TRUST_E_NOSIGNATURE for an
// unsigned file, TRUST_E_BAD_DIGEST for bytes changed after signing,
// CERT_E_UNTRUSTEDROOT for a certificate the machine's root did not issue.
#pragma once

#include <cstdint>
#include <string>

#include "common/errs/errors.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

class Machine;

namespace codesign {

inline constexpr std::uint32_t kTrustENoSignature = 0x800B0100;
inline constexpr std::uint32_t kTrustEBadDigest = 0x80096010;
inline constexpr std::uint32_t kCertEUntrustedRoot = 0x800B0109;

// The publisher name the build signs the agent with.
inline constexpr std::string_view kPublisher = "Kelvo Test Publisher";

// The build tree's authority folder.
std::string DefaultAuthorityDir();

// Makes the authority's root key and certificate in dir unless present
// (safe when several processes race).
errs::Status EnsureAuthority(const std::string& dir);

// Signs file in place as publisher (a certificate the authority issues at
// first use); a block already present is replaced.
errs::Status Sign(const std::string& file, const std::string& authorityDir, const std::string& publisher);

// The publisher (certificate common name) of a file whose signature and
// chain check out against the root certificate in rootCertFile.
errs::Result<std::string> Verify(const std::string& file, const std::string& rootCertFile);

// The publisher of a file whose certificate chains to the root, without
// reading the signed bytes (the running program's own signer).
errs::Result<std::string> SignerOf(const std::string& file, const std::string& rootCertFile);

// <root>/codesign/root.crt of the machine.
std::string RootCertFile(const Machine& m);
// Copies the authority's root certificate into the machine.
errs::Status InstallRoot(const Machine& m, const std::string& authorityDir);

}  // namespace codesign
}  // namespace kelvo::platform::winsim
