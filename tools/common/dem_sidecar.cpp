/*
 * Reads the JSON sidecar of a DEM and turns the unit named in it into a factor in metres. A caller
 * either names the file itself, and then its absence is an error, or has it looked for beside the
 * header, where absence is a normal result. Both ways end in the same reader, which checks the
 * format mark and the unit before it returns anything. Unit spellings pass through one lookup
 * table, so the enum value, its factor and its recorded name stay separate from what users type.
 */
#include "tools/common/dem_sidecar.h"

#include <cpl_error.h>
#include <cpl_json.h>
#include <sys/stat.h>

#include <cctype>
#include <utility>

#include "tools/common/tool_files.h"

namespace th::tools {

// The return after the switch is reached only by a value that is none of the enumerators;
// metresPer falls back to the metre in the same way.
const char* verticalUnitName(VerticalUnit unit) {
  switch (unit) {
    case VerticalUnit::metre: return "metre";
    case VerticalUnit::foot: return "foot";
    case VerticalUnit::usSurveyFoot: return "US survey foot";
  }
  return "metre";
}

// Compares names without case, spaces, underscores, hyphens or parentheses: "us-ft" becomes "usft"
// and "Foot (US)" becomes "footus". An empty name matches nothing.
std::optional<VerticalUnit> parseVerticalUnit(const std::string& name) {
  std::string key;
  for (char c : name) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    if (c != ' ' && c != '_' && c != '-' && c != '(' && c != ')') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Entries must be written in the reduced form, lower case and without separators; one such as
  // "us-ft" would never match.
  static const std::pair<const char*, VerticalUnit> names[] = {
      {"m", VerticalUnit::metre},           {"metre", VerticalUnit::metre},
      {"meter", VerticalUnit::metre},       {"metres", VerticalUnit::metre},
      {"meters", VerticalUnit::metre},      {"ft", VerticalUnit::foot},
      {"foot", VerticalUnit::foot},         {"feet", VerticalUnit::foot},
      {"internationalfoot", VerticalUnit::foot}, {"footinternational", VerticalUnit::foot},
      {"usft", VerticalUnit::usSurveyFoot}, {"ftus", VerticalUnit::usSurveyFoot},
      {"ussurveyfoot", VerticalUnit::usSurveyFoot}, {"ussurveyfeet", VerticalUnit::usSurveyFoot},
      {"footus", VerticalUnit::usSurveyFoot}, {"surveyfoot", VerticalUnit::usSurveyFoot},
      {"usfoot", VerticalUnit::usSurveyFoot}, {"usfeet", VerticalUnit::usSurveyFoot}};
  for (const auto& [text, unit] : names) {
    if (key == text) return unit;
  }
  return std::nullopt;
}

double metresPer(VerticalUnit unit) {
  switch (unit) {
    case VerticalUnit::metre: return 1.0;
    case VerticalUnit::foot: return metresPerFoot;
    case VerticalUnit::usSurveyFoot: return metresPerUsSurveyFoot;
  }
  return 1.0;
}

// Appends to the whole name and keeps its extension, so "dem.hdr" gives "dem.hdr.json".
std::string sidecarPathFor(const std::string& headerPath) { return headerPath + ".json"; }

DemSidecar readDemSidecar(const std::string& path) {
  struct stat info {};
  // Tested apart from the parsing so that a missing file is not reported as bad JSON.
  if (::stat(path.c_str(), &info) != 0) throw ToolError(path + ": cannot open the DEM sidecar");
  CPLJSONDocument document;
  // GDAL reports its own parse errors; the message below is the one that counts.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  // The result is kept until the handler has been popped; throwing straight from a failed load
  // would leave GDAL's error messages silenced for the rest of the process.
  const bool loaded = document.Load(path);
  CPLPopErrorHandler();
  if (!loaded) throw ToolError(path + ": not a JSON file: cannot read the DEM sidecar");
  const CPLJSONObject root = document.GetRoot();
  if (root.GetString("format") != demSidecarFormat) {
    throw ToolError(path + ": not a DEM sidecar (its \"format\" is not \"" + demSidecarFormat + "\")");
  }
  DemSidecar sidecar;
  sidecar.path = path;
  // Taking a missing unit for feet would scale every height silently.
  if (!root.GetObj("vertical_unit").IsValid()) {
    throw ToolError(path + ": no \"vertical_unit\": the DEM sidecar must give the samples' unit "
                    "(\"US survey foot\", \"foot\" or \"metre\"), as terrain_prepare_dem writes it");
  }
  sidecar.verticalUnit = root.GetString("vertical_unit");
  const std::optional<VerticalUnit> unit = parseVerticalUnit(sidecar.verticalUnit);
  if (!unit) {
    throw ToolError(path + ": unknown \"vertical_unit\" \"" + sidecar.verticalUnit +
                    "\" (expected \"US survey foot\", \"foot\" or \"metre\")");
  }
  sidecar.metresPerUnit = metresPer(*unit);
  sidecar.verticalCrs = root.GetString("vertical_crs", "");
  sidecar.verticalTransformation = root.GetString("vertical_transformation", "");
  // A mosaic's sources, in the order its samples number them.
  const CPLJSONArray sources = root.GetArray("sources");
  // One entry is added per array element, even for one without a name, so that positions keep
  // matching the source numbers. A nameless third element becomes "source 3".
  for (int k = 0; sources.IsValid() && k < sources.Size(); ++k) {
    sidecar.sources.push_back(sources[k].GetString("source", "source " + std::to_string(k + 1)));
  }
  return sidecar;
}

std::optional<DemSidecar> findDemSidecar(const std::string& headerPath) {
  const std::string path = sidecarPathFor(headerPath);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return readDemSidecar(path);
}

}  // namespace th::tools
