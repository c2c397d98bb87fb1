// The small JSON file terrain_prepare_dem leaves beside a DEM header
// (HEADER.json): where the samples came from and, above all, their vertical
// unit, which the DEM pair itself does not record.
#pragma once

#include <optional>
#include <string>

namespace th::tools {

// Metres in one unit of the samples.
constexpr double metresPerUsSurveyFoot = 0.3048006096012192;
constexpr double metresPerFoot = 0.3048;

struct DemSidecar {
  std::string path;
  std::string verticalUnit;      // as written: "US survey foot", "foot" or "metre"
  double metresPerUnit = metresPerUsSurveyFoot;
  std::string horizontalCrs;     // WKT, may be empty
  std::string horizontalCrsName;
  double nodata = -9999.0;
};

// The sidecar's conventional name for a DEM header.
std::string sidecarPathFor(const std::string& headerPath);

// Reads and checks a sidecar; a file that is not one, or a unit it does not
// know, is a ToolError naming the file.
DemSidecar readDemSidecar(const std::string& path);

// The sidecar beside headerPath when there is one; nothing when there is no
// such file (an unreadable one is still an error).
std::optional<DemSidecar> findDemSidecar(const std::string& headerPath);

// Metres per unit for a unit's name as sidecars and options write it
// ("metre", "m", "foot", "ft", "US survey foot", "us-ft", ...); 0 when unknown.
double metresPerUnitNamed(const std::string& name);

}  // namespace th::tools
