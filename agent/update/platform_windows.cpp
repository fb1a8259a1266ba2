// The update's platform on Windows: the Program Files known folder,
// GetDiskFreeSpaceW, and WinVerifyTrust (with revocation checks) followed by
// a comparison of the publisher names (common names) of the installer's
// verified signer and of this program's signer.
#include <windows.h>

#include <shlobj.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cwchar>
#include <vector>

#include "agent/update/update.h"
#include "common/fs/utf16.h"
#include "common/os/wide_windows.h"

namespace kelvo::agent::update {

namespace {

std::string narrow(const wchar_t* s, size_t n) {
  return common::fs::FromUTF16Replacing(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

errs::Err systemError(std::string_view op, DWORD code) {
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::string(op),
                                          "system error " + std::to_string(code));
}

// A signing certificate's publisher: the common name of its subject, which
// is what is compared (a renewed certificate keeps it while other parts of
// the subject may change), and its display name for messages.
struct publisher {
  std::string name;
  std::string display;
};

std::string certName(PCCERT_CONTEXT cert, DWORD type, void* typePara) {
  DWORD n = ::CertGetNameStringW(cert, type, 0, typePara, nullptr, 0);
  std::vector<wchar_t> buf(n > 0 ? n : 1);
  n = ::CertGetNameStringW(cert, type, 0, typePara, buf.data(), static_cast<DWORD>(buf.size()));
  return narrow(buf.data(), n > 0 ? n - 1 : 0);
}

publisher publisherOf(PCCERT_CONTEXT cert) {
  return publisher{certName(cert, CERT_NAME_ATTR_TYPE, const_cast<char*>(szOID_COMMON_NAME)),
                   certName(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, nullptr)};
}

// The publisher of a file whose embedded signature the system trusts:
// WinVerifyTrust checks the signature and builds the signer's chain to a
// root the machine trusts, asking about the revocation of every certificate
// of the chain (a revoked one, or a status that cannot be learnt, fails).
// The signer's certificate is taken from that verified state, so that the
// publisher compared is the one whose chain was checked.
errs::Result<publisher> trustedPublisher(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  struct closeState {
    WINTRUST_DATA& d;
    GUID& a;
    ~closeState() {
      d.dwStateAction = WTD_STATEACTION_CLOSE;
      ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &a, &d);
    }
  } closer{data, action};
  if (status != ERROR_SUCCESS) return std::unexpected(systemError("WinVerifyTrust", static_cast<DWORD>(status)));
  CRYPT_PROVIDER_DATA* prov = ::WTHelperProvDataFromStateData(data.hWVTStateData);
  CRYPT_PROVIDER_SGNR* signer = prov ? ::WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* cert = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (!cert || !cert->pCert) {
    return std::unexpected(systemError("WTHelperGetProvCertFromChain", static_cast<DWORD>(TRUST_E_NOSIGNATURE)));
  }
  return publisherOf(cert->pCert);
}

// The publisher of the file's first signer, read from its embedded
// signature without a trust verdict: the running program's own, which the
// machine already runs.
errs::Result<publisher> embeddedPublisher(const std::wstring& path) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr)) {
    return std::unexpected(systemError("CryptQueryObject", ::GetLastError()));
  }
  struct closer {
    HCERTSTORE s;
    HCRYPTMSG m;
    ~closer() {
      if (m) ::CryptMsgClose(m);
      if (s) ::CertCloseStore(s, 0);
    }
  } c{store, msg};
  DWORD size = 0;
  if (!::CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
    return std::unexpected(systemError("CryptMsgGetParam", ::GetLastError()));
  }
  std::vector<BYTE> buf(size);
  if (!::CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
    return std::unexpected(systemError("CryptMsgGetParam", ::GetLastError()));
  }
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
  CERT_INFO certInfo{};
  certInfo.Issuer = info->Issuer;
  certInfo.SerialNumber = info->SerialNumber;
  PCCERT_CONTEXT cert = ::CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                     CERT_FIND_SUBJECT_CERT, &certInfo, nullptr);
  if (!cert) return std::unexpected(systemError("CertFindCertificateInStore", ::GetLastError()));
  publisher p = publisherOf(cert);
  ::CertFreeCertificateContext(cert);
  return p;
}

class winPlatform final : public Platform {
 public:
  errs::Result<std::string> ProgramDir() override {
    PWSTR p = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &p);
    if (FAILED(hr)) {
      ::CoTaskMemFree(p);
      return std::unexpected(systemError("SHGetKnownFolderPath", static_cast<DWORD>(hr)));
    }
    std::string dir = narrow(p, ::wcslen(p));
    ::CoTaskMemFree(p);
    return dir + "\\kelvo\\agent";
  }

  errs::Result<FreeSpace> GetDiskFreeSpace(const std::string& dir) override {
    // The volume's root: the drive part of the folder.
    std::wstring root = common::os::Wide(dir.size() >= 2 && dir[1] == ':' ? dir.substr(0, 2) + "\\" : dir);
    DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
    if (!::GetDiskFreeSpaceW(root.c_str(), &spc, &bps, &freeClusters, &total)) {
      return std::unexpected(systemError("GetDiskFreeSpace", ::GetLastError()));
    }
    return FreeSpace{.sectorsPerCluster = spc, .bytesPerSector = bps, .freeClusters = freeClusters};
  }

  errs::Status VerifySameSigner(const std::string& path) override {
    const std::wstring installer = common::os::Wide(path);
    auto theirs = trustedPublisher(installer);
    if (!theirs) {
      return std::unexpected(errs::WrapMessage("agent installer code signature verification failed", theirs.error(),
                                               "installer_path_name", path));
    }
    wchar_t self[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    if (n == 0) return std::unexpected(systemError("GetModuleFileName", ::GetLastError()));
    auto mine = embeddedPublisher(std::wstring(self, n));
    if (!mine) return std::unexpected(errs::WrapMessage("unable to read the agent's own code signature", mine.error()));
    if (!SamePublisher(mine->name, theirs->name)) {
      return std::unexpected(errs::New("agent installer is signed by another publisher", "installer_path_name", path,
                                       "installer_signer", theirs->display, "agent_signer", mine->display));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Platform> DefaultPlatform() { return std::make_shared<winPlatform>(); }

}  // namespace kelvo::agent::update
