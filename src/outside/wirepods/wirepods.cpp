// Module start-up of the outside cluster-settings stand-in.
#include "wirepods.hpp"

QV_MODULE(wirepods, m) {
    wirepods::register_k8s_config(m);
    wirepods::register_auth_token(m);
    wirepods::register_cluster_definition(m);
}
