// Module start-up: the classes in their fixed order.
#include "accountdesk.hpp"

QV_MODULE(accountdesk, m) {
    accountdesk::register_cloud_user(m);
    accountdesk::register_iam_manager(m);
    accountdesk::register_aws_iam_manager(m);
    accountdesk::register_user_manager(m);
}
