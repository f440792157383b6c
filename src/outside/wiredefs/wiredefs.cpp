// Module start-up of the outside wire-definitions stand-in.
#include "wiredefs.hpp"

QV_MODULE(wiredefs, m) {
    wiredefs::register_models(m);
    wiredefs::register_file_status(m);
    wiredefs::register_storage_meta(m);
    wiredefs::register_messages(m);
}
