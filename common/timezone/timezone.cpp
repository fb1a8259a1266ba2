/*
 * Translates the name Windows uses for a time zone into the matching IANA zone name. The pairs sit
 * in a constant table, which the first lookup turns into a hash map that later lookups share.
 * WindowsToIANA searches that map and returns either the zone or one shared "timezone not found"
 * error. Nothing is read from the system and nothing changes after the map is built, so a new zone
 * needs only a new row in the table. The translation goes one way, from Windows to IANA; the map
 * is keyed by the Windows name and cannot answer the reverse question without a scan.
 */
#include "common/timezone/timezone.h"

#include <unordered_map>

namespace kelvo::common::timezone {

namespace {

// Windows standard name -> IANA zone. The names are the English ones that
// Windows reports on English systems; localised names and the UTC zone's
// own name ("Coordinated Universal Time") are deliberately absent.
constexpr std::pair<std::string_view, std::string_view> kZones[] = {
    {"Egypt Standard Time", "Africa/Cairo"},
    {"Morocco Standard Time", "Africa/Casablanca"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"South Sudan Standard Time", "Africa/Juba"},
    {"Sudan Standard Time", "Africa/Khartoum"},
    {"W. Central Africa Standard Time", "Africa/Lagos"},
    {"E. Africa Standard Time", "Africa/Nairobi"},
    {"Sao Tome Standard Time", "Africa/Sao_Tome"},
    {"Libya Standard Time", "Africa/Tripoli"},
    {"Namibia Standard Time", "Africa/Windhoek"},
    {"Aleutian Standard Time", "America/Adak"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Tocantins Standard Time", "America/Araguaina"},
    {"Paraguay Standard Time", "America/Asuncion"},
    {"Bahia Standard Time", "America/Bahia"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"Argentina Standard Time", "America/Argentina/Buenos_Aires"},
    {"Eastern Standard Time (Mexico)", "America/Cancun"},
    {"Venezuela Standard Time", "America/Caracas"},
    {"SA Eastern Standard Time", "America/Cayenne"},
    {"Central Standard Time", "America/Chicago"},
    {"Central Brazilian Standard Time", "America/Cuiaba"},
    {"Mountain Standard Time", "America/Denver"},
    {"Greenland Standard Time", "America/Nuuk"},
    {"Turks And Caicos Standard Time", "America/Grand_Turk"},
    {"Central America Standard Time", "America/Guatemala"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Cuba Standard Time", "America/Havana"},
    {"US Eastern Standard Time", "America/Indiana/Indianapolis"},
    {"SA Western Standard Time", "America/La_Paz"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Mountain Standard Time (Mexico)", "America/Mazatlan"},
    {"Central Standard Time (Mexico)", "America/Mexico_City"},
    {"Saint Pierre Standard Time", "America/Miquelon"},
    {"Montevideo Standard Time", "America/Montevideo"},
    {"Eastern Standard Time", "America/New_York"},
    {"UTC-02", "America/Noronha"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Haiti Standard Time", "America/Port-au-Prince"},
    {"Magallanes Standard Time", "America/Punta_Arenas"},
    {"Canada Central Standard Time", "America/Regina"},
    {"Pacific SA Standard Time", "America/Santiago"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"Pacific Standard Time (Mexico)", "America/Tijuana"},
    {"Yukon Standard Time", "America/Whitehorse"},
    {"Jordan Standard Time", "Asia/Amman"},
    {"Arabic Standard Time", "Asia/Baghdad"},
    {"Azerbaijan Standard Time", "Asia/Baku"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"Altai Standard Time", "Asia/Barnaul"},
    {"Middle East Standard Time", "Asia/Beirut"},
    {"Central Asia Standard Time", "Asia/Bishkek"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Transbaikal Standard Time", "Asia/Chita"},
    {"Sri Lanka Standard Time", "Asia/Colombo"},
    {"Syria Standard Time", "Asia/Damascus"},
    {"Bangladesh Standard Time", "Asia/Dhaka"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"West Bank Standard Time", "Asia/Hebron"},
    {"W. Mongolia Standard Time", "Asia/Hovd"},
    {"North Asia East Standard Time", "Asia/Irkutsk"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Afghanistan Standard Time", "Asia/Kabul"},
    {"Russia Time Zone 11", "Asia/Kamchatka"},
    {"Pakistan Standard Time", "Asia/Karachi"},
    {"Nepal Standard Time", "Asia/Kathmandu"},
    {"North Asia Standard Time", "Asia/Krasnoyarsk"},
    {"Magadan Standard Time", "Asia/Magadan"},
    {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
    {"Omsk Standard Time", "Asia/Omsk"},
    {"North Korea Standard Time", "Asia/Pyongyang"},
    {"Qyzylorda Standard Time", "Asia/Qyzylorda"},
    {"Myanmar Standard Time", "Asia/Yangon"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"Sakhalin Standard Time", "Asia/Sakhalin"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"Russia Time Zone 10", "Asia/Srednekolymsk"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"West Asia Standard Time", "Asia/Tashkent"},
    {"Georgian Standard Time", "Asia/Tbilisi"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Tomsk Standard Time", "Asia/Tomsk"},
    {"Ulaanbaatar Standard Time", "Asia/Ulaanbaatar"},
    {"Vladivostok Standard Time", "Asia/Vladivostok"},
    {"Yakutsk Standard Time", "Asia/Yakutsk"},
    {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
    {"Caucasus Standard Time", "Asia/Yerevan"},
    {"Azores Standard Time", "Atlantic/Azores"},
    {"Cape Verde Standard Time", "Atlantic/Cape_Verde"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"Cen. Australia Standard Time", "Australia/Adelaide"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"AUS Central Standard Time", "Australia/Darwin"},
    {"Aus Central W. Standard Time", "Australia/Eucla"},
    {"Tasmania Standard Time", "Australia/Hobart"},
    {"Lord Howe Standard Time", "Australia/Lord_Howe"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"Dateline Standard Time", "Pacific/Pago_Pago"},
    {"Astrakhan Standard Time", "Europe/Astrakhan"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Kaliningrad Standard Time", "Europe/Kaliningrad"},
    {"FLE Standard Time", "Europe/Kyiv"},
    {"GMT Standard Time", "Europe/London"},
    {"Belarus Standard Time", "Europe/Minsk"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russia Time Zone 3", "Europe/Samara"},
    {"Saratov Standard Time", "Europe/Saratov"},
    {"Volgograd Standard Time", "Europe/Volgograd"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"Mauritius Standard Time", "Indian/Mauritius"},
    {"Samoa Standard Time", "Pacific/Apia"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Bougainville Standard Time", "Pacific/Bougainville"},
    {"Chatham Islands Standard Time", "Pacific/Chatham"},
    {"Easter Island Standard Time", "Pacific/Easter"},
    {"UTC+13", "Pacific/Kanton"},
    {"Fiji Standard Time", "Pacific/Fiji"},
    {"UTC-09", "Pacific/Gambier"},
    {"Central Pacific Standard Time", "Pacific/Guadalcanal"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Line Islands Standard Time", "Pacific/Kiritimati"},
    {"Marquesas Standard Time", "Pacific/Marquesas"},
    {"Norfolk Standard Time", "Pacific/Norfolk"},
    {"UTC-11", "Pacific/Pago_Pago"},
    {"UTC-08", "Pacific/Pitcairn"},
    {"West Pacific Standard Time", "Pacific/Port_Moresby"},
    {"UTC+12", "Pacific/Tarawa"},
    {"Tonga Standard Time", "Pacific/Tongatapu"},
};

// Hands out the one lookup map by const reference, so callers can search it but not change it. It
// is built when first asked for rather than at program start, which also means that code running
// during static initialisation elsewhere can call it and find it filled.
const std::unordered_map<std::string_view, std::string_view>& zoneMap() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // and after that the map is only read, so lookups need no lock. Keys and values are views of the
  // string literals in the table, which live as long as the program; text built at run time must
  // not be added this way, because the views would outlive it. Keep each Windows name to a single
  // row: the map holds one entry per key, so a second row with the same name would not add a
  // second answer.
  static const std::unordered_map<std::string_view, std::string_view> m(std::begin(kZones), std::end(kZones));
  return m;
}

}  // namespace

// Returns the same object on each call, so callers have one value to check a failed lookup against
// instead of comparing message text.
const errs::Err& ErrTimezoneNotFound() {
  // The object is allocated once and never deleted, so the reference stays valid even for code
  // that runs while other statics are being destroyed at exit.
  static const errs::Err& e = *new errs::Err(errs::Plain("timezone not found"));
  return e;
}

// The name must match a table key exactly, including case, spaces and punctuation; nothing is
// trimmed or normalised. "Tokyo Standard Time" gives "Asia/Tokyo", while "tokyo standard time", a
// name with a trailing space and an empty name all give the error. The argument is a view and the
// map is keyed by views, so the search copies no string, and the caller's text has to stay alive
// only during the call.
errs::Result<IANATimezone> WindowsToIANA(std::string_view windowsName) {
  const auto& m = zoneMap();
  auto it = m.find(windowsName);
  // An unknown name is an ordinary outcome and is returned, not thrown, so callers must test the
  // result before using its value. Names that Windows reports in another language end up here too,
  // since the table has only the English ones.
  if (it == m.end()) return std::unexpected(ErrTimezoneNotFound());
  // Built from the table's text and not from the argument, so the result does not depend on the
  // caller's buffer.
  return IANATimezone(it->second);
}

}  // namespace kelvo::common::timezone
