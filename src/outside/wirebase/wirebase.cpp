// Module start-up of the outside wire-base stand-in.
#include "wirebase.hpp"

QV_MODULE(wirebase, m) {
    wirebase::register_connections(m);
    wirebase::register_conn_class_factory(m);
    wirebase::register_engines(m);
    wirebase::register_messages(m);
}
