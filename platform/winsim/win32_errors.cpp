/*
 * Answers every lookup of Windows error numbers, names and messages from one constant table.
 * ErrorText and ErrorName go from a number to its strings, ParseErrorCode goes from a name or
 * numeric text to the number, and Win32Error packs a number and its message into an error object.
 * ErrnoFromWin32 stands apart: it has its own switch and does not consult the table, so a code
 * added to one is not thereby known to the other.
 */
#include "platform/winsim/win32_errors.h"

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace kelvo::platform::winsim {

namespace {

// The views point at string literals, which live as long as the program, so they can be handed out
// without copying.
struct Known {
  std::uint32_t code;
  std::string_view name;
  std::string_view text;
};

// Texts as Windows' message table has them (English), final period included.
constexpr Known kKnown[] = {
    {0, "ERROR_SUCCESS", "The operation completed successfully."},
    {1, "ERROR_INVALID_FUNCTION", "Incorrect function."},
    {2, "ERROR_FILE_NOT_FOUND", "The system cannot find the file specified."},
    {3, "ERROR_PATH_NOT_FOUND", "The system cannot find the path specified."},
    {5, "ERROR_ACCESS_DENIED", "Access is denied."},
    {6, "ERROR_INVALID_HANDLE", "The handle is invalid."},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "Not enough memory resources are available to process this command."},
    {19, "ERROR_WRITE_PROTECT", "The media is write protected."},
    {21, "ERROR_NOT_READY", "The device is not ready."},
    {31, "ERROR_GEN_FAILURE", "A device attached to the system is not functioning."},
    {32, "ERROR_SHARING_VIOLATION", "The process cannot access the file because it is being used by another process."},
    {87, "ERROR_INVALID_PARAMETER", "The parameter is incorrect."},
    {112, "ERROR_DISK_FULL", "There is not enough space on the disk."},
    {122, "ERROR_INSUFFICIENT_BUFFER", "The data area passed to a system call is too small."},
    {145, "ERROR_DIR_NOT_EMPTY", "The directory is not empty."},
    {183, "ERROR_ALREADY_EXISTS", "Cannot create a file when that file already exists."},
    {193, "ERROR_BAD_EXE_FORMAT", "%1 is not a valid Win32 application."},
    {1053, "ERROR_SERVICE_REQUEST_TIMEOUT",
     "The service did not respond to the start or control request in a timely fashion."},
    {1056, "ERROR_SERVICE_ALREADY_RUNNING", "An instance of the service is already running."},
    {1005, "ERROR_UNRECOGNIZED_VOLUME",
     "The volume does not contain a recognized file system. Please make sure that all required file system drivers "
     "are loaded and that the volume is not corrupted."},
    {1052, "ERROR_INVALID_SERVICE_CONTROL", "The requested control is not valid for this service."},
    {1060, "ERROR_SERVICE_DOES_NOT_EXIST", "The specified service does not exist as an installed service."},
    {1063, "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT",
     "The service process could not connect to the service controller."},
    {1062, "ERROR_SERVICE_NOT_ACTIVE", "The service has not been started."},
    {1072, "ERROR_SERVICE_MARKED_FOR_DELETE", "The specified service has been marked for deletion."},
    {1073, "ERROR_SERVICE_EXISTS", "The specified service already exists."},
    {1168, "ERROR_NOT_FOUND", "Element not found."},
    {1314, "ERROR_PRIVILEGE_NOT_HELD", "A required privilege is not held by the client."},
    {1460, "ERROR_TIMEOUT", "This operation returned because the timeout period expired."},
    {1630, "ERROR_UNSUPPORTED_TYPE", "Data of this type is not supported."},
    {1812, "ERROR_RESOURCE_DATA_NOT_FOUND", "The specified image file did not contain a resource section."},
    {1813, "ERROR_RESOURCE_TYPE_NOT_FOUND", "The specified resource type cannot be found in the image file."},
    {1814, "ERROR_RESOURCE_NAME_NOT_FOUND", "The specified resource name cannot be found in the image file."},
    {15100, "ERROR_MUI_FILE_NOT_FOUND",
     "The resource loader failed to find MUI file."},
    {0x80004005, "E_FAIL", "Unspecified error"},
    {0x800B0100, "TRUST_E_NOSIGNATURE", "No signature was present in the subject."},
    {0x80096010, "TRUST_E_BAD_DIGEST", "The digital signature of the object did not verify."},
    {0x800B0109, "CERT_E_UNTRUSTEDROOT",
     "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
     "provider."},
    {0x80041001, "WBEM_E_FAILED", "Generic failure"},
    {0x80041003, "WBEM_E_ACCESS_DENIED", "Access denied"},
    {0x8004100E, "WBEM_E_INVALID_NAMESPACE", "Invalid namespace"},
    {0x80041010, "WBEM_E_INVALID_CLASS", "Invalid class"},
    {0x80041017, "WBEM_E_INVALID_QUERY", "Invalid query"},
    {0x80041002, "WBEM_E_NOT_FOUND", "Not found"},
    {0x80041008, "WBEM_E_INVALID_PARAMETER", "Invalid parameter"},
    {0x8004102E, "WBEM_E_INVALID_METHOD", "Invalid method"},
    {0x8004103A, "WBEM_E_INVALID_OBJECT_PATH", "Invalid object path"},
};

// A linear search, so the table needs no sorting; indeed 1005 stands after 1056. Each code should
// appear once, since a second entry with the same code would never be found. The result is null
// for an unknown code.
const Known* find(std::uint32_t code) {
  for (const auto& k : kKnown) {
    if (k.code == code) return &k;
  }
  return nullptr;
}

}  // namespace

// The exact code is looked up first, so an HRESULT with its own entry keeps its own message.
std::string ErrorText(std::uint32_t code) {
  if (const Known* k = find(code)) return std::string(k->text);
  // An HRESULT made from a Win32 number reads as that number's message.
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    // The low 16 bits hold the Win32 number: 0x80070005 becomes 5 and gives "Access is denied."
    if (const Known* k = find(code & 0xFFFF)) return std::string(k->text);
  }
  // The full code is printed in decimal, not just its low half: 0x80070004, whose number 4 has no
  // entry, gives "winapi error #2147942404".
  return fmt::format("winapi error #{}", code);
}

// Unlike ErrorText, this does not unwrap an HRESULT made from a Win32 number: 5 gives
// "ERROR_ACCESS_DENIED", while 0x80070005 gives none.
std::optional<std::string_view> ErrorName(std::uint32_t code) {
  if (const Known* k = find(code)) return k->name;
  return std::nullopt;
}

// Names are compared exactly, case included, and come before numbers; a name that is not in the
// table then fails as a number and gives nullopt.
std::optional<std::uint32_t> ParseErrorCode(std::string_view text) {
  for (const auto& k : kKnown) {
    if (k.name == text) return k.code;
  }
  int base = 10;
  // A bare "0x" is too short for the prefix to be removed. It is then read in base 10, stops at
  // the x and is refused below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // The parse must reach the end of the text, so "5 " is refused, as are signs, empty text and
  // values over 32 bits such as 4294967296.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The number is stored as an int, so codes with the top bit set turn negative: 0x80004005 becomes
// -2147467259. Cast it back to uint32_t before comparing it with the constants. The message is
// made from the unsigned code and is not affected.
errs::Err Win32Error(std::uint32_t code, std::string_view op) {
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::string(op), ErrorText(code));
}

int ErrnoFromWin32(std::uint32_t code) {
  // Dropping the upper half lets an HRESULT made from a Win32 number map like the number itself:
  // 0x80070020 becomes 32 and gives EBUSY.
  switch (code & 0xFFFF) {
    case 2:
    case 3:
      return ENOENT;
    case 5:
      return EACCES;
    case 6:
      return EBADF;
    case 8:
      return ENOMEM;
    case 32:
      return EBUSY;
    case 87:
      return EINVAL;
    case 112:
      return ENOSPC;
    case 145:
      return ENOTEMPTY;
    case 183:
      return EEXIST;
    case 1460:
      return ETIMEDOUT;
    default:
      // Everything without a case ends here, including 0, so call this only for a failure; success
      // would come out as EIO.
      return EIO;
  }
}

}  // namespace kelvo::platform::winsim
