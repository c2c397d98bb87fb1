#include "tools/common/dem_sidecar.h"

#include <cpl_error.h>
#include <cpl_json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "tools/common/tool_files.h"

namespace th::tools {

namespace {

constexpr const char* sidecarFormat = "terrain-heights DEM sidecar";

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string sidecarPathFor(const std::string& headerPath) { return headerPath + ".json"; }

double metresPerUnitNamed(const std::string& name) {
  const std::string unit = lowerCase(name);
  if (unit == "metre" || unit == "meter" || unit == "metres" || unit == "meters" || unit == "m") {
    return 1.0;
  }
  if (unit == "us survey foot" || unit == "us survey feet" || unit == "us-ft" ||
      unit == "us_survey_foot" || unit == "ftus") {
    return metresPerUsSurveyFoot;
  }
  if (unit == "foot" || unit == "feet" || unit == "ft" || unit == "international foot") {
    return metresPerFoot;
  }
  return 0.0;
}

DemSidecar readDemSidecar(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw ToolError(path + ": cannot open the DEM sidecar");
  CPLJSONDocument document;
  // GDAL reports its own parse errors; the message below is the one that counts.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const bool loaded = document.Load(path);
  CPLPopErrorHandler();
  if (!loaded) throw ToolError(path + ": not a JSON file: cannot read the DEM sidecar");
  const CPLJSONObject root = document.GetRoot();
  if (root.GetString("format") != sidecarFormat) {
    throw ToolError(path + ": not a DEM sidecar (its \"format\" is not \"" + sidecarFormat + "\")");
  }
  DemSidecar sidecar;
  sidecar.path = path;
  sidecar.verticalUnit = root.GetString("vertical_unit", "US survey foot");
  sidecar.metresPerUnit = metresPerUnitNamed(sidecar.verticalUnit);
  if (sidecar.metresPerUnit == 0.0) {
    throw ToolError(path + ": unknown \"vertical_unit\" \"" + sidecar.verticalUnit +
                    "\" (expected \"US survey foot\", \"foot\" or \"metre\")");
  }
  sidecar.horizontalCrs = root.GetString("horizontal_crs");
  sidecar.horizontalCrsName = root.GetString("horizontal_crs_name");
  sidecar.nodata = root.GetDouble("nodata", -9999.0);
  return sidecar;
}

std::optional<DemSidecar> findDemSidecar(const std::string& headerPath) {
  const std::string path = sidecarPathFor(headerPath);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return readDemSidecar(path);
}

}  // namespace th::tools
