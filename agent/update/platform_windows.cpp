// The update's platform on Windows: the Program Files known folder,
// GetDiskFreeSpaceW, and WinVerifyTrust followed by a comparison of the
// signers' subject names (the installer's and this program's).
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

// WinVerifyTrust's verdict on the file's embedded signature.
errs::Status verifyTrust(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status != ERROR_SUCCESS) return std::unexpected(systemError("WinVerifyTrust", static_cast<DWORD>(status)));
  return {};
}

// The subject name of the file's first signer.
errs::Result<std::string> signerName(const std::wstring& path) {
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
  wchar_t name[512];
  DWORD n = ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
  ::CertFreeCertificateContext(cert);
  return narrow(name, n > 0 ? n - 1 : 0);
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
    if (auto st = verifyTrust(installer); !st) {
      return std::unexpected(errs::WrapMessage("agent installer code signature verification failed", st.error(),
                                               "installer_path_name", path));
    }
    wchar_t self[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    if (n == 0) return std::unexpected(systemError("GetModuleFileName", ::GetLastError()));
    auto mine = signerName(std::wstring(self, n));
    if (!mine) return std::unexpected(errs::WrapMessage("unable to read the agent's own code signature", mine.error()));
    auto theirs = signerName(installer);
    if (!theirs) return std::unexpected(theirs.error());
    if (*mine != *theirs) {
      return std::unexpected(errs::New("agent installer is signed by another publisher", "installer_path_name", path,
                                       "installer_signer", *theirs, "agent_signer", *mine));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Platform> DefaultPlatform() { return std::make_shared<winPlatform>(); }

}  // namespace kelvo::agent::update
