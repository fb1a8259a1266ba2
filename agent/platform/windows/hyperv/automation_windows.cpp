// The automation surface over COM: IDispatch calls by name, VARIANTs and
// SAFEARRAYs of BSTR, and collections through their _NewEnum enumerator.
// The objects are used on the thread that made them (the Hyper-V worker,
// inside the process's multithreaded apartment).
#include <windows.h>

#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>

#include "agent/platform/windows/hyperv/dispatch.h"
#include "common/fs/utf16.h"
#include "common/os/wide_windows.h"

namespace kelvo::agent::platform::windows::hyperv {

namespace {

// Wide characters on Windows are 16 bits, so the text can be read in place as UTF-16. A null
// pointer or zero length gives an empty string.
std::string narrow(const wchar_t* s, size_t n) {
  if (!s || n == 0) return {};
  return common::fs::FromUTF16Replacing(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

std::string narrowBSTR(BSTR b) { return b ? narrow(b, ::SysStringLen(b)) : std::string(); }

// A failed COM call: the HRESULT (WMI's own code for a dispatch exception)
// and the description the object gave, as "description (0x8004100e)".
errs::Err comError(std::string_view op, HRESULT hr, const EXCEPINFO* info = nullptr) {
  std::string description;
  // invoke and ForEach pass info just for DISP_E_EXCEPTION, where hr says no more than that the
  // object raised an error. A non-zero scode is the object's own code and takes its place.
  if (info) {
    if (info->scode != 0) hr = info->scode;
    description = narrowBSTR(info->bstrDescription);
  }
  auto code = static_cast<std::uint32_t>(hr);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  std::string text = description.empty() ? std::string(hex) : description + " (" + hex + ")";
  return std::make_shared<errs::SysError>(static_cast<int>(code), std::string(op), std::move(text));
}

// Invoke leaves the strings of an exception record to its caller. Call this after comError, which
// still reads the description; a zeroed record frees nothing.
void freeExcepInfo(EXCEPINFO& info) {
  if (info.bstrSource) ::SysFreeString(info.bstrSource);
  if (info.bstrDescription) ::SysFreeString(info.bstrDescription);
  if (info.bstrHelpFile) ::SysFreeString(info.bstrHelpFile);
}

class ComDispatch;

// VARIANT (taken over: the caller clears it afterwards) to Variant.
Variant fromVARIANT(const VARIANT& v);

// Variant to a VARIANT that the caller clears.
errs::Status toVARIANT(const Variant& in, VARIANT& out);

// Wraps one IDispatch pointer and owns one reference to it. Get, Put and Call are all invoke with
// a different flag, while ForEach goes straight to the enumerator. Copying is deleted because two
// wrappers would release the same reference twice.
class ComDispatch final : public Dispatch {
 public:
  explicit ComDispatch(IDispatch* d) : d_(d) {}  // takes over one reference
  ~ComDispatch() override {
    if (d_) d_->Release();
  }
  ComDispatch(const ComDispatch&) = delete;
  ComDispatch& operator=(const ComDispatch&) = delete;

  IDispatch* raw() const { return d_; }

  errs::Result<Variant> Get(std::string_view name) override { return invoke(name, DISPATCH_PROPERTYGET, {}); }

  errs::Status Put(std::string_view name, const Variant& value) override {
    auto r = invoke(name, DISPATCH_PROPERTYPUT, {value});
    if (!r) return std::unexpected(r.error());
    return errs::Ok();
  }

  errs::Result<Variant> Call(std::string_view name, const std::vector<Variant>& args) override {
    return invoke(name, DISPATCH_METHOD, args);
  }

  // Asks the object for its enumerator under the reserved DISPID_NEWENUM and steps through it one
  // element at a time. fn gets a Variant that owns its contents, so it may keep it.
  errs::Status ForEach(const std::function<errs::Status(Variant&)>& fn) override {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    ::VariantInit(&result);
    EXCEPINFO info{};
    HRESULT hr = d_->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                            &none, &result, &info, nullptr);
    if (FAILED(hr)) {
      auto e = comError("_NewEnum", hr, hr == DISP_E_EXCEPTION ? &info : nullptr);
      freeExcepInfo(info);
      return std::unexpected(e);
    }
    // IDispatch derives from IUnknown, so punkVal can be read for both types. With any other
    // result type unk stays null and the call ends in E_NOINTERFACE.
    IUnknown* unk = (result.vt == VT_UNKNOWN || result.vt == VT_DISPATCH) ? result.punkVal : nullptr;
    IEnumVARIANT* en = nullptr;
    // The enumerator comes with its own reference, so result can be cleared right after. On the
    // failure path unk is then only tested for null.
    if (!unk || FAILED(hr = unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&en)))) {
      ::VariantClear(&result);
      return std::unexpected(comError("_NewEnum", unk ? hr : E_NOINTERFACE));
    }
    ::VariantClear(&result);
    errs::Status st = errs::Ok();
    for (;;) {
      VARIANT item;
      ::VariantInit(&item);
      ULONG got = 0;
      hr = en->Next(1, &item, &got);
      if (FAILED(hr)) {
        st = std::unexpected(comError("Next", hr));
        break;
      }
      // S_FALSE means that fewer elements came than were asked for. With one asked for, that is
      // the end of the collection, and st stays a success.
      if (hr == S_FALSE || got == 0) break;
      Variant v = fromVARIANT(item);
      ::VariantClear(&item);
      // An error from fn leaves by break, not by return, so that the enumerator is still released
      // below.
      if (st = fn(v); !st) break;
    }
    en->Release();
    return st;
  }

 private:
  // Shared path of Get, Put and Call: look up the name's DISPID, convert the arguments, call
  // Invoke, then convert the result or the exception. The DISPID is looked up again on each call.
  errs::Result<Variant> invoke(std::string_view name, WORD flags, const std::vector<Variant>& args) {
    std::wstring w = common::os::Wide(name);
    LPOLESTR names[] = {w.data()};
    DISPID id = 0;
    HRESULT hr = d_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return std::unexpected(comError(name, hr));
    // Arguments go in reverse order.
    std::vector<VARIANT> vargs(args.size());
    // Every element is initialised before the first is filled, so clearArgs can run over the whole
    // vector when a conversion fails halfway.
    for (auto& v : vargs) ::VariantInit(&v);
    auto clearArgs = [&] {
      for (auto& v : vargs) ::VariantClear(&v);
    };
    for (size_t i = 0; i < args.size(); ++i) {
      // With three arguments, args[0] goes to vargs[2] and args[2] to vargs[0].
      if (auto st = toVARIANT(args[i], vargs[args.size() - 1 - i]); !st) {
        clearArgs();
        return std::unexpected(st.error());
      }
    }
    DISPID putID = DISPID_PROPERTYPUT;
    DISPPARAMS params{vargs.data(), nullptr, static_cast<UINT>(vargs.size()), 0};
    // Automation wants the new value of a property put as a named argument with this ID. putID is
    // declared outside the block because params holds its address until Invoke.
    if (flags == DISPATCH_PROPERTYPUT) {
      params.rgdispidNamedArgs = &putID;
      params.cNamedArgs = 1;
    }
    VARIANT result;
    ::VariantInit(&result);
    EXCEPINFO info{};
    // A property put asks for no result; the VARIANT then stays VT_EMPTY and becomes
    // std::monostate, which Put drops.
    hr = d_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, flags == DISPATCH_PROPERTYPUT ? nullptr : &result,
                    &info, nullptr);
    clearArgs();
    if (FAILED(hr)) {
      auto e = comError(name, hr, hr == DISP_E_EXCEPTION ? &info : nullptr);
      freeExcepInfo(info);
      return std::unexpected(e);
    }
    Variant out = fromVARIANT(result);
    ::VariantClear(&result);
    return out;
  }

  IDispatch* d_;
};

// Makes a Variant that owns all it holds, so the source can be cleared afterwards. Types without a
// counterpart, such as VT_R8 or VT_DATE, become std::monostate, just like VT_EMPTY.
Variant fromVARIANT(const VARIANT& in) {
  const VARIANT* v = &in;
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  switch (v->vt) {
    case VT_EMPTY:
      return std::monostate{};
    case VT_NULL:
      return VNull{};
    case VT_UI1:
      return static_cast<std::uint8_t>(v->bVal);
    case VT_I2:
      return static_cast<std::int16_t>(v->iVal);
    case VT_UI2:
      return static_cast<std::uint16_t>(v->uiVal);
    case VT_I4:
      return static_cast<std::int32_t>(v->lVal);
    case VT_UI4:
      return static_cast<std::uint32_t>(v->ulVal);
    case VT_I8:
      return static_cast<std::int64_t>(v->llVal);
    case VT_UI8:
      return static_cast<std::uint64_t>(v->ullVal);
    case VT_BOOL:
      // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
      return v->boolVal != VARIANT_FALSE;
    case VT_BSTR:
      return narrowBSTR(v->bstrVal);
    case VT_DISPATCH:
      if (!v->pdispVal) return DispRef();
      // The VARIANT keeps its own reference, which VariantClear will release, so the new
      // ComDispatch needs a second one to own.
      v->pdispVal->AddRef();
      return DispRef(std::make_shared<ComDispatch>(v->pdispVal));
    default:
      break;
  }
  if ((v->vt & VT_ARRAY) && v->parray) {
    std::vector<std::string> out;
    VARTYPE elem = v->vt & VT_TYPEMASK;
    SAFEARRAY* sa = v->parray;
    LONG lo = 0, hi = -1;
    if (::SafeArrayGetDim(sa) != 1 || FAILED(::SafeArrayGetLBound(sa, 1, &lo)) ||
        FAILED(::SafeArrayGetUBound(sa, 1, &hi))) {
      return out;
    }
    // Both bounds are inclusive and the lower one need not be 0: lo 1 and hi 3 give three
    // elements. An empty array has hi one below lo, so the loop does not run.
    for (LONG i = lo; i <= hi; ++i) {
      if (elem == VT_BSTR) {
        BSTR b = nullptr;
        if (SUCCEEDED(::SafeArrayGetElement(sa, &i, &b))) {
          out.push_back(narrowBSTR(b));
          ::SysFreeString(b);
        }
      } else if (elem == VT_VARIANT) {
        VARIANT e;
        ::VariantInit(&e);
        if (SUCCEEDED(::SafeArrayGetElement(sa, &i, &e))) {
          if (e.vt == VT_BSTR) out.push_back(narrowBSTR(e.bstrVal));  // elements that are not texts are skipped
          ::VariantClear(&e);
        }
      }
    }
    return out;
  }
  return std::monostate{};
}

// Chooses the VARIANT type from the alternative that in holds. After a failure out must still be
// fit for VariantClear, because invoke then clears all arguments.
errs::Status toVARIANT(const Variant& in, VARIANT& out) {
  return std::visit(
      [&](const auto& x) -> errs::Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.vt = VT_EMPTY;
        } else if constexpr (std::is_same_v<T, VNull>) {
          out.vt = VT_NULL;
        } else if constexpr (std::is_same_v<T, bool>) {
          out.vt = VT_BOOL;
          out.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          out.vt = VT_UI1;
          out.bVal = x;
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          out.vt = VT_I2;
          out.iVal = x;
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          out.vt = VT_UI2;
          out.uiVal = x;
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out.vt = VT_I4;
          out.lVal = x;
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          out.vt = VT_UI4;
          out.ulVal = x;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.vt = VT_I8;
          out.llVal = x;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          out.vt = VT_UI8;
          out.ullVal = x;
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::wstring w = common::os::Wide(x);
          out.vt = VT_BSTR;
          out.bstrVal = ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
          if (!out.bstrVal) return std::unexpected(comError("SysAllocString", E_OUTOFMEMORY));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          SAFEARRAY* sa = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(x.size()));
          if (!sa) return std::unexpected(comError("SafeArrayCreateVector", E_OUTOFMEMORY));
          for (LONG i = 0; i < static_cast<LONG>(x.size()); ++i) {
            std::wstring w = common::os::Wide(x[static_cast<size_t>(i)]);
            BSTR b = ::SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
            HRESULT hr = ::SafeArrayPutElement(sa, &i, b);  // copies the text
            ::SysFreeString(b);
            if (FAILED(hr)) {
              ::SafeArrayDestroy(sa);
              return std::unexpected(comError("SafeArrayPutElement", hr));
            }
          }
          // out takes the array over only when it is full. Until then it keeps the empty type from
          // VariantInit, so an array destroyed on failure is not destroyed again by clearArgs.
          out.vt = VT_ARRAY | VT_BSTR;
          out.parray = sa;
        } else {
          // Only a ComDispatch has a COM pointer to pass on; a null reference or another kind of
          // Dispatch goes as a null object.
          auto* d = dynamic_cast<ComDispatch*>(x.get());
          out.vt = VT_DISPATCH;
          out.pdispVal = d ? d->raw() : nullptr;
          // The VARIANT needs a reference of its own, since clearing it releases one.
          if (out.pdispVal) out.pdispVal->AddRef();
        }
        return errs::Ok();
      },
      in);
}

}  // namespace

// Each call of the returned factory resolves the program ID to a class and creates one in-process
// object. COM must already be initialised for the calling thread, as nothing here does it.
ObjectFactory DefaultObjectFactory() {
  return [](std::string_view progID) -> errs::Result<DispRef> {
    std::wstring w = common::os::Wide(progID);
    CLSID clsid;
    HRESULT hr = ::CLSIDFromProgID(w.c_str(), &clsid);
    if (FAILED(hr)) return std::unexpected(comError("CLSIDFromProgID", hr));
    IDispatch* d = nullptr;
    hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d));
    if (FAILED(hr)) return std::unexpected(comError("CoCreateInstance", hr));
    if (!d) return std::unexpected(comError("CoCreateInstance", E_NOINTERFACE));
    return DispRef(std::make_shared<ComDispatch>(d));
  };
}

}  // namespace kelvo::agent::platform::windows::hyperv
