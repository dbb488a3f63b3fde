// Channel arithmetic and band facts per country and receiver series.
#pragma once

#include <string>

#include "common/json.h"

namespace rf {

// {country, name, model, coordinate, tv} of code; an unknown code reads as "US".
Json country_info(const std::string& code);

}  // namespace rf
