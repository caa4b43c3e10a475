/*
 * Defines the `settings` object, which starts with the defaults of Settings.
 */
#include "cli/settings.h"

namespace kestrun::cli {
Settings settings;
}
