// Typed fields of the JSON the kernel reads: requests from its clients and
// its own state files. A field that is there must have the type asked for,
// and an integer must be a whole number that fits the type (nlohmann's own
// get would wrap -1 into an unsigned field and cut 1.5 to 1). A field that
// is not right throws json::type_error (out_of_range when it does not fit);
// every reader catches json::exception and answers with what it says.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace kelvo::platform::simkernel {

inline nlohmann::json::type_error WrongField(const char* key, const char* what) {
  return nlohmann::json::type_error::create(302, std::string(key) + " must be " + what, nullptr);
}

// The value v of the field key as a T.
template <typename T>
T FieldValue(const nlohmann::json& v, const char* key) {
  using nlohmann::json;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw WrongField(key, "true or false");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) throw WrongField(key, "a whole number");
    bool fits = true;
    if (v.is_number_unsigned()) {
      if constexpr (sizeof(T) < 8 || std::is_signed_v<T>) {
        fits = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      }
    } else {
      // A signed number (also one made from a C++ int that is not negative).
      std::int64_t x = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        fits = x >= 0;
        if constexpr (sizeof(T) < 8) fits = fits && x <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
      } else if constexpr (sizeof(T) < 8) {
        fits = x >= std::numeric_limits<T>::min() && x <= std::numeric_limits<T>::max();
      }
    }
    if (!fits) throw json::out_of_range::create(406, std::string(key) + " is out of range", nullptr);
    return v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) throw WrongField(key, "a string");
    return v.get<std::string>();
  } else {
    return v.get<T>();
  }
}

// A field that must be there.
template <typename T>
T Required(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "the request must be an object", nullptr);
  auto it = j.find(key);
  if (it == j.end()) throw nlohmann::json::out_of_range::create(403, std::string(key) + " is missing", nullptr);
  return FieldValue<T>(*it, key);
}

// A field that may be left out (fallback then).
template <typename T>
T Field(const nlohmann::json& j, const char* key, T fallback) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "the request must be an object", nullptr);
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  return FieldValue<T>(*it, key);
}

}  // namespace kelvo::platform::simkernel
