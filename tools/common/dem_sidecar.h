// The small JSON file terrain_prepare_dem leaves beside a DEM header
// (HEADER.json): where the samples came from and, above all, their vertical
// unit, which the DEM pair itself does not record; and the names of the
// vertical units, which its writer and its readers share.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace th::tools {

// Metres in one unit of the samples.
constexpr double metresPerUsSurveyFoot = 0.3048006096012192;  // 1200/3937
constexpr double metresPerFoot = 0.3048;                       // the international foot

// The "format" that marks a JSON file as a sidecar, for its writer and readers.
constexpr const char* demSidecarFormat = "terrain-heights DEM sidecar";

enum class VerticalUnit { metre, foot, usSurveyFoot };

// "metre", "foot", "US survey foot": the names the sidecar records.
const char* verticalUnitName(VerticalUnit unit);

// A unit as GDAL rasters, sidecars and users name it ("m", "metre", "ft",
// "ftUS", "US survey foot", "us-ft", ...); nothing for a name it does not know.
std::optional<VerticalUnit> parseVerticalUnit(const std::string& name);

// Metres in one `unit`.
double metresPer(VerticalUnit unit);

// The vertical datum of heights whose source named none.
constexpr const char* unknownVerticalCrs = "unknown";

struct DemSidecar {
  std::string path;
  std::string verticalUnit;  // as written: "US survey foot", "foot" or "metre"
  double metresPerUnit = metresPerUsSurveyFoot;
  // The samples' vertical CRS ("NAVD88 height (ftUS) (EPSG:6360)") and the
  // transformation that brought them there ("none", or its name); empty in
  // sidecars written before they were recorded.
  std::string verticalCrs;
  std::string verticalTransformation;
  // A tile mosaic's sources, first to last; empty for a single DEM pair.
  std::vector<std::string> sources;
};

// The sidecar's conventional name for a DEM header.
std::string sidecarPathFor(const std::string& headerPath);

// Reads and checks a sidecar; a file that is not one, or a unit it lacks or
// does not know, is a ToolError naming the file.
DemSidecar readDemSidecar(const std::string& path);

// The sidecar beside headerPath when there is one; nothing when there is no
// such file (an unreadable one is still an error).
std::optional<DemSidecar> findDemSidecar(const std::string& headerPath);

}  // namespace th::tools
