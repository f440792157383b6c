// AWS groups, users, the caller's identity and access keys.
#include "accountdesk.hpp"

namespace accountdesk {
using namespace qvkit;

namespace {

py::object text_ann() { return str_t(); }

// Every page of a list request: an account may hold more entries than one
// reply carries.
py::object pages(py::handle self, const char* operation, py::dict params) {
    // params turns into keyword arguments, so an empty dict asks for the whole list. The requests
    // go out while the caller walks the result, not here, so a caller that wants to catch their
    // errors must keep its loop inside the try block.
    py::object paginator = self.attr("iam_client").attr("get_paginator")(operation);
    return paginator.attr("paginate")(**params);
}

// Logs a caught failure with its traceback, its texts cleared of the
// manager's secrets first.
void log_failure(py::handle self, py::error_already_set& e, const char* level, py::handle text) {
    // This has to come before log: with exc_info set, the logger prints the exception's own text,
    // which may quote a key. The exception object is changed in place, so whoever holds it
    // afterwards sees the masked text as well.
    scrub_exception(e.value(), secret_forms_of(self.attr("auth"), self));
    // With exc_info the logging module reads the exception being handled from the interpreter, and
    // a C++ catch block does not set that by itself. The scope therefore has to stay alive until
    // log has returned.
    HandledScope handled(e);
    log(self.attr("logger"), level, text, true);
}

// Shared by both policy lookups. The second argument may be a name or an ARN, because
// get_group_policy_resource_uri passes on whichever its caller gave.
py::object group_policy_warning(py::handle group, py::handle policy) {
    return str_cat({py::str("Exception while getting group policy. group_name: "), py::reinterpret_borrow<py::object>(group),
                 py::str(" , policy_name : "), py::reinterpret_borrow<py::object>(policy)});
}

// Called from identity_failure, so these exception classes are looked up when a failure has to be
// sorted and not while the class is built.
py::object botocore_error(const char* name) { return import_attr("botocore.exceptions", name); }

// who_am_i's failure branches, in their order.
py::object identity_failure(py::handle self, py::error_already_set& e) {
    // The forms are collected once and used twice: on the exception before its traceback is
    // logged, and on the message put into the result. The second pass is needed because that
    // message may come from the response dict, while scrub_exception rewrites only args and the
    // fields of an OSError.
    py::list forms = secret_forms_of(self.attr("auth"), self);
    scrub_exception(e.value(), forms);
    HandledScope handled(e);
    py::object logger = self.attr("logger");
    py::object codes = basetypes("OPResultErrorCode");
    py::object exc = e.value();
    py::object getattr = builtin("getattr");
    // Both SSO errors end in the one code SSO_ERROR, so a caller can tell a login problem from the
    // ACCESS_DENIED that rejected credentials give.
    if (e.matches(botocore_error("SSOTokenLoadError")) || e.matches(botocore_error("UnauthorizedSSOTokenError"))) {
        py::object msg = py::str("UnauthorizedSSOTokenError occurred.");
        log(logger, "error", msg, true);
        // These exceptions need not carry a response, hence the default of None. The fixed text
        // stands unless the response has an Error entry with a Code; then the message from AWS
        // replaces it in the result, while the log has already taken the fixed text.
        py::object response = getattr(exc, "response", py::none());
        if (!response.is_none() && response.contains("Error") && response["Error"].contains("Code"))
            msg = response["Error"]["Message"];
        py::kwargs kw;
        kw["error"] = true;
        kw["msg"] = scrub_text(msg, forms);
        kw["error_code"] = codes.attr("SSO_ERROR");
        // None takes the place of the user, so a failure has the same pair shape as the success
        // path of who_am_i and callers can unpack both alike.
        return py::make_tuple(py::none(), op_result(kw));
    }
    // A ClientError of any kind is reported as ACCESS_DENIED; the code sent by AWS only chooses
    // the text. AccessDenied passes the AWS message on, while InvalidClientTokenId, for example,
    // leaves "Provided security credentials did not work".
    if (e.matches(botocore_error("ClientError"))) {
        py::object msg = py::str("Provided security credentials did not work");
        log(logger, "error", msg, true);
        py::object response = exc.attr("response");
        if (response.contains("Error") && response["Error"].contains("Code") &&
            py_equal(response["Error"]["Code"], py::str("AccessDenied")))
            msg = response["Error"]["Message"];
        py::kwargs kw;
        kw["error"] = true;
        kw["error_code"] = codes.attr("ACCESS_DENIED");
        kw["msg"] = scrub_text(msg, forms);
        return py::make_tuple(py::none(), op_result(kw));
    }
    // Whatever matched neither branch ends here, for example a lost connection or a key absent
    // from the reply. The message is a constant that takes nothing from the exception, which is
    // why it is not run through scrub_text.
    py::object msg = py::str("An error occurred. Please check your credentials and try again");
    log(logger, "error", msg, true);
    py::kwargs kw;
    kw["msg"] = msg;
    kw["exc_info"] = true;
    return py::make_tuple(py::none(), op_result(kw));
}

}  // namespace

// Adds the operations on groups, users, identity and access keys to the class being built. In each
// lambda a[0] is self and the declared parameters follow in order. The clients and the logger are
// read from self during a call, so they must be set before one is made. CloudUser is looked up
// here for the annotations and has to be registered earlier.
void add_aws_identity(ClassBuilder& cb) {
    py::object str = text_ann();
    py::object none = py::none();
    py::object user = global("CloudUser");

    cb.method("create_group", {req("self"), req("group_name", str)},
              [](const Args& a) {
                  check_str(a[1], "group_name");
                  // An error from AWS, such as the one for a group that exists already, is not
                  // caught: it reaches the caller and the debug line below is not written.
                  a[0].attr("iam_client").attr("create_group")(py::arg("GroupName") = a[1]);
                  log(a[0].attr("logger"), "debug", str_cat({py::str("AWS Group Created "), py::reinterpret_borrow<py::object>(a[1])}));
                  return py::none();
              },
              none);
    cb.method("has_group", {req("self"), req("group_name", str)},
              [](const Args& a) {
                  check_str(a[1], "group_name");
                  py::object group = py::reinterpret_borrow<py::object>(a[1]);
                  // Stops at the first match, so later pages are not requested. Errors are left to
                  // the caller on purpose of the result: a refused list request raises and cannot
                  // be mistaken for False.
                  for (py::handle page : pages(a[0], "list_groups", py::dict())) {
                      for (py::handle entry : page[py::str("Groups")]) {
                          if (py_equal(entry[py::str("GroupName")], group)) {
                              log(a[0].attr("logger"), "debug", str_cat({py::str("AWS Group "), group, py::str(" exists")}));
                              return py::object(py::bool_(true));
                          }
                      }
                  }
                  log(a[0].attr("logger"), "debug", str_cat({py::str("AWS Group "), group, py::str(" not exists")}));
                  return py::object(py::bool_(false));
              },
              builtin("bool"));
    cb.method("get_group_policy_resource_arn", {req("self"), req("group_name", str), req("policy_name", str)},
              [](const Args& a) -> py::object {
                  check_str(a[1], "group_name");
                  check_str(a[2], "policy_name");
                  try {
                      // Asks for a policy embedded in the group, by its name; managed policies
                      // attached to a group are looked up by get_group_policy_resource_uri. A
                      // Python error in this block, be it a refused request or a key that the
                      // document lacks, becomes a warning in the log and a result of None.
                      py::object reply = a[0].attr("iam_client").attr("get_group_policy")(py::arg("GroupName") = a[1],
                                                                                         py::arg("PolicyName") = a[2]);
                      return reply[py::str("PolicyDocument")][py::str("Statement")][py::str("Resource")];
                  } catch (py::error_already_set& e) {
                      log_failure(a[0], e, "warning", group_policy_warning(a[1], a[2]));
                      return py::none();
                  }
              },
              optional_of(str));
    cb.method("get_group_policy_resource_uri", {req("self"), req("group_name", str), req("policy_name_or_arn", str)},
              [](const Args& a) -> py::object {
                  check_str(a[1], "group_name");
                  check_str(a[2], "policy_name_or_arn");
                  py::handle self = a[0];
                  py::object group = py::reinterpret_borrow<py::object>(a[1]);
                  py::object wanted = py::reinterpret_borrow<py::object>(a[2]);
                  // Starts as a null handle, which is not the same as Python's None. The tests of
                  // arn further down rely on this to tell whether a match was found.
                  py::object arn;
                  try {
                      py::dict params;
                      params["GroupName"] = group;
                      // Accepts either spelling: "ReadLogs" matches an entry through its
                      // PolicyName, and the full ARN of that policy matches the same entry through
                      // PolicyArn. In both cases the ARN is what is kept, because get_policy below
                      // takes nothing else.
                      for (py::handle page : pages(self, "list_attached_group_policies", params)) {
                          for (py::handle entry : page[py::str("AttachedPolicies")]) {
                              if (py_equal(entry[py::str("PolicyArn")], wanted) || py_equal(entry[py::str("PolicyName")], wanted)) {
                                  arn = entry[py::str("PolicyArn")];
                                  break;
                              }
                          }
                          // The break above leaves only the loop over one page's entries; this one
                          // ends the walk over the pages, so no further request is sent after a
                          // match.
                          if (arn) break;
                      }
                      if (!arn) {
                          // A policy that is not attached is an ordinary outcome, logged at debug
                          // level without a traceback, whereas a failed request logs a warning.
                          // Both return None, so only the log tells them apart.
                          log(self.attr("logger"), "debug",
                              str_cat({py::str("AWS Group : "), group, py::str("  Policy: "), wanted, py::str(" NOT exists")}));
                          return py::none();
                      }
                  } catch (py::error_already_set& e) {
                      log_failure(self, e, "warning", group_policy_warning(group, wanted));
                      return py::none();
                  }
                  log(self.attr("logger"), "debug",
                      str_cat({py::str("AWS Group : "), group, py::str("  Policy: "), wanted, py::str(" exists")}));
                  try {
                      py::object iam = self.attr("iam_client");
                      // The document of a managed policy is stored per version, so two requests
                      // are needed: the first gives the id of the default version, say "v3", and
                      // the second fetches the document under that id.
                      py::object version = iam.attr("get_policy")(py::arg("PolicyArn") = arn)[py::str("Policy")][py::str("DefaultVersionId")];
                      py::object document = iam.attr("get_policy_version")(py::arg("PolicyArn") = arn, py::arg("VersionId") = version)
                          [py::str("PolicyVersion")][py::str("Document")];
                      // Only the first statement is read. Its Resource has to be a single text: a
                      // list of ARNs is refused by expect_text before the conversion, while None
                      // gets past that check.
                      py::object resource = document[py::str("Statement")][py::int_(0)][py::str("Resource")];
                      expect_text(resource);
                      return import_attr("quorvanecore.toolbelt", "ObjectMetaTextUtil").attr("convert_s3_arn_to_s3_uri")(resource);
                  } catch (py::error_already_set& e) {
                      log_failure(self, e, "warning", group_policy_warning(group, wanted));
                      return py::none();
                  }
              },
              optional_of(str));
    cb.method("attach_group_policy", {req("self"), req("group_name", str), req("policy_arn", str)},
              [](const Args& a) {
                  check_str(a[1], "group_name");
                  check_str(a[2], "policy_arn");
                  // The request comes before the log line, so the line stands only for attachments
                  // that AWS has accepted; an error goes straight to the caller.
                  a[0].attr("iam_client").attr("attach_group_policy")(py::arg("GroupName") = a[1], py::arg("PolicyArn") = a[2]);
                  log(a[0].attr("logger"), "debug",
                      str_cat({py::str("AWS Group policy attached. Group: "), py::reinterpret_borrow<py::object>(a[1]),
                            py::str(" - Policy : "), py::reinterpret_borrow<py::object>(a[2])}));
                  return py::none();
              },
              none);
    cb.method("create_user", {req("self"), req("user_name", str), req("email", str)},
              [](const Args& a) {
                  check_str(a[1], "user_name");
                  check_str(a[2], "email");
                  // IAM takes tags as a list of Key/Value dicts. Name carries the same fixed value
                  // that name_tags puts on roles and instance profiles, and Email carries the
                  // caller's text without a check of its form.
                  py::list tags;
                  py::dict name_tag, email_tag;
                  name_tag["Key"] = "Name";
                  name_tag["Value"] = "quorvane";
                  email_tag["Key"] = "Email";
                  email_tag["Value"] = a[2];
                  tags.append(name_tag);
                  tags.append(email_tag);
                  py::object reply =
                      a[0].attr("iam_client").attr("create_user")(py::arg("UserName") = a[1], py::arg("Tags") = tags);
                  log(a[0].attr("logger"), "debug",
                      str_cat({py::str("AWS user "), py::reinterpret_borrow<py::object>(a[1]), py::str(" created")}));
                  // The User entry is converted by the same static method that get_user relies on,
                  // so both build their CloudUser alike. It is reached through self, which lets a
                  // subclass replace it.
                  return a[0].attr("_get_user_from_aws_user_dict")(reply[py::str("User")]);
              },
              user);
    cb.method("who_am_i", {"self"},
              [](const Args& a) -> py::object {
                  py::handle self = a[0];
                  try {
                      // The conversion sits inside the try as well, so a reply that cannot be read
                      // is reported through the result pair like a failed request. A success may
                      // still carry None as the user: the converter returns it for an ARN without
                      // a slash, such as arn:aws:iam::123456789012:root.
                      py::object reply = self.attr("sts_client").attr("get_caller_identity")();
                      py::object caller = self.attr("_get_user_from_aws_sts_response_dict")(reply);
                      py::kwargs kw;
                      kw["success"] = true;
                      return py::make_tuple(caller, op_result(kw));
                  } catch (py::error_already_set& e) {
                      return identity_failure(self, e);
                  }
              },
              import_attr("typing", "Tuple")[py::make_tuple(optional_of(user), basetypes("OPResult"))]);
    cb.method("get_user", {"self", "user_name"},
              [](const Args& a) -> py::object {
                  py::handle self = a[0];
                  py::object name = py::reinterpret_borrow<py::object>(a[1]);
                  py::object iam = self.attr("iam_client");
                  py::object reply;
                  try {
                      reply = iam.attr("get_user")(py::arg("UserName") = name);
                  } catch (py::error_already_set& e) {
                      // Only this exception means that the user is absent and leads to None.
                      // Anything else, such as a refused request, is thrown on, so that None does
                      // not hide it. The client generates its exception classes from the service
                      // model, hence the lookup on iam rather than an import.
                      if (!e.matches(iam.attr("exceptions").attr("NoSuchEntityException"))) throw;
                      log_failure(self, e, "error", str_cat({py::str("AWS user "), name, py::str(" not exists")}));
                      return py::none();
                  }
                  log(self.attr("logger"), "debug", str_cat({py::str("AWS user "), name, py::str(" exists")}));
                  return self.attr("_get_user_from_aws_user_dict")(reply[py::str("User")]);
              },
              optional_of(user));
    cb.method("add_user_to_group", {req("self"), req("user_name", str), req("group_name", str)},
              [](const Args& a) {
                  check_str(a[1], "user_name");
                  check_str(a[2], "group_name");
                  // User and group are both plain text, so a swapped pair passes the checks above
                  // and is noticed by AWS at the earliest. Keep the order of the parameters when
                  // calling this.
                  a[0].attr("iam_client").attr("add_user_to_group")(py::arg("UserName") = a[1], py::arg("GroupName") = a[2]);
                  log(a[0].attr("logger"), "debug",
                      str_cat({py::str("AWS user "), py::reinterpret_borrow<py::object>(a[1]), py::str(" added to group : "),
                            py::reinterpret_borrow<py::object>(a[2])}));
                  return py::none();
              },
              none);
    cb.method("get_groups_for_user", {req("self"), req("user_name", str)},
              [](const Args& a) {
                  check_str(a[1], "user_name");
                  // Declared outside the try so that it survives a failure: if the second page
                  // cannot be read, the names from the first are still returned and the log holds
                  // a warning. An empty list can therefore mean no groups or a failed first
                  // request.
                  py::list names;
                  try {
                      py::dict params;
                      params["UserName"] = a[1];
                      for (py::handle page : pages(a[0], "list_groups_for_user", params))
                          for (py::handle entry : page[py::str("Groups")]) names.append(entry[py::str("GroupName")]);
                  } catch (py::error_already_set& e) {
                      log_failure(a[0], e, "warning",
                                  str_cat({py::str("Exception occurred while getting groups of user : "),
                                        py::reinterpret_borrow<py::object>(a[1])}));
                  }
                  return py::object(names);
              },
              list_of(str));
    cb.method("create_auth", {req("self"), req("user_name", str)},
              [](const Args& a) {
                  check_str(a[1], "user_name");
                  py::object name = py::reinterpret_borrow<py::object>(a[1]);
                  py::object logger = a[0].attr("logger");
                  log(logger, "debug", str_cat({py::str("Creating AWS Access key ID for user : "), name}));
                  // Each successful call adds another key to the user instead of returning an
                  // existing one. IAM allows two keys per user, so with two in place the request
                  // fails and the error reaches the caller.
                  py::object reply = a[0].attr("iam_client").attr("create_access_key")(py::arg("UserName") = name);
                  log(logger, "debug", str_cat({py::str("AWS Access key ID created for user : "), name}));
                  py::object key = reply[py::str("AccessKey")];
                  // AWS shows the secret key in this reply only and cannot be asked for it again,
                  // so a caller that drops the returned object has lost it. The log lines above
                  // name the user and leave the key out.
                  return nimbus("AWSCloudAuth")(py::arg("aws_access_key_id") = key[py::str("AccessKeyId")],
                                                py::arg("aws_secret_access_key") = key[py::str("SecretAccessKey")]);
              },
              model_type("AWSCloudAuth"));
}

// Two static converters for two shapes of reply: the user dict of IAM names the user directly,
// while the STS reply gives only an ARN from which the name has to be cut. create_user, get_user
// and who_am_i call them through self.
void add_aws_converters(ClassBuilder& cb) {
    py::object user = global("CloudUser");
    py::object mapping = builtin("dict");
    cb.staticmethod("_get_user_from_aws_user_dict", {req("user_dict", mapping)},
                    [](const Args& a) {
                        check_dict(a[0], "user_dict");
                        py::object d = py::reinterpret_borrow<py::object>(a[0]);
                        py::object name = d[py::str("UserName")];
                        expect_text(name);
                        py::object arn = d[py::str("Arn")];
                        expect_text(arn);
                        // The account id is the run of digits in the ARN:
                        // arn:aws:iam::123456789012:user/dev gives "123456789012". An ARN in which
                        // the pattern is not found, such as one starting with arn:aws-cn:, still
                        // yields a user, with None as the account.
                        py::object match = import_attr("re", "search")(R"(arn:aws:iam::(\d+):)", arn);
                        py::object account = match.is_none() ? py::none() : match.attr("group")(1);
                        return global("CloudUser")(name, account);
                    },
                    user);
    cb.staticmethod("_get_user_from_aws_sts_response_dict", {req("response_dict", mapping)},
                    [](const Args& a) -> py::object {
                        check_dict(a[0], "response_dict");
                        py::object d = py::reinterpret_borrow<py::object>(a[0]);
                        py::object account = d[py::str("Account")];
                        expect_text(account);
                        py::object arn = d[py::str("Arn")];
                        expect_text(arn);
                        py::object slash =
                            import_attr("quorvanecore.toolbelt", "CoreTextUtil").attr("get_last_index_of")(arn, "/");
                        // Without a slash there is no name to cut out, so no user is made and
                        // who_am_i passes None on.
                        if (slash.is_none()) return py::none();
                        py::object start = steal(PyNumber_Add(slash.ptr(), py::int_(1).ptr()));
                        // The name begins one place after the slash, and the null stop leaves the
                        // slice open to the end: arn:aws:sts::123456789012:assumed-role/Admin/dev
                        // gives "dev". The account needs no pattern here, as the reply has a field
                        // for it.
                        py::object name = steal(PyObject_GetItem(arn.ptr(), steal(PySlice_New(start.ptr(), nullptr, nullptr)).ptr()));
                        return global("CloudUser")(name, account);
                    },
                    optional_of(user));
}

}  // namespace accountdesk
