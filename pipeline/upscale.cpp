// Replaced by the upscale job.
#include "pipeline/upscale.h"
#include "main/option.h"
void upscale(const std::vector<std::string>& arguments) { option(arguments, "--input"); }
