// Module start-up of the outside utility stand-in.
#include "toolbelt.hpp"

QV_MODULE(toolbelt, m) {
    toolbelt::register_os(m);
    toolbelt::register_errors(m);
    toolbelt::register_text(m);
    toolbelt::register_core_text(m);
    toolbelt::register_dates(m);
    toolbelt::register_numbers(m);
    toolbelt::register_file_paths(m);
    toolbelt::register_versions(m);
    toolbelt::register_timer(m);
}
