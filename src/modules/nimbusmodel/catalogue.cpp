// Instance families, instance types, the catalogue of known types with its
// look-ups, and the parameters of one launch.
#include "nimbusmodel.hpp"

#include <cstring>
#include <vector>

namespace nimbusmodel {
using namespace qvkit;

namespace {

// Region lists of the catalogue rows; list 0 is the empty list (every region).
const std::vector<std::vector<const char*>>& region_lists() {
    // The lists are built on the first call and live until the program ends, so the returned
    // reference stays valid. Catalogue rows name a list by its position, 0 to 11. A new list
    // therefore belongs at the end, because inserting one in the middle would move the rows behind
    // it to other regions.
    static const std::vector<std::vector<const char*>> lists = {
        {},
        {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1", "ap-northeast-2", "ap-southeast-1",
         "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2", "eu-west-3",
         "sa-east-1", "eu-north-1", "eu-south-1", "ap-east-1"},
        {"us-east-1", "us-east-2", "us-west-2", "ap-southeast-1", "ap-northeast-1", "eu-central-1", "eu-west-1"},
        {"us-east-1", "us-east-2", "us-west-2", "af-south-1", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2",
         "ap-northeast-1", "eu-central-1", "eu-west-1", "eu-south-1", "eu-west-3", "eu-north-1"},
        {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1", "ap-northeast-2", "ap-southeast-1",
         "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-west-1", "eu-west-2", "eu-west-3", "sa-east-1"},
        {"us-east-1", "ap-south-1", "ap-southeast-1", "ap-northeast-1", "eu-central-1", "eu-west-1", "us-west-2",
         "ca-central-1"},
        {"us-east-1", "us-east-2", "us-west-2", "ap-southeast-1", "ap-northeast-1", "eu-central-1", "eu-west-1",
         "ca-central-1"},
        {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1", "ap-northeast-2", "ap-southeast-1",
         "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2", "eu-west-3",
         "sa-east-1"},
        {"us-east-1", "us-west-2", "eu-west-1", "ca-central-1", "eu-central-1", "us-west-1", "ap-northeast-1",
         "ap-south-1"},
        {"us-east-1", "us-east-2", "us-west-2", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2",
         "ap-northeast-1", "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2"},
        {"us-east-1", "us-west-2", "ap-northeast-1"},
        {"us-east-1", "us-east-2", "us-west-2", "ap-northeast-2", "ap-northeast-1", "eu-central-1", "eu-west-1"},
    };
    return lists;
}

// One raw catalogue row. Numbers are written as the row holds them: without a
// decimal point an integer, with one a float.
struct TypeRow {
    const char* cloud;
    const char* type;
    // Kept as text, as is discount, so that the row itself can tell an integer from a float: "1"
    // and "1.1" take different paths in raw_number.
    const char* power;
    int cpu;
    int memory;
    int gpu;
    const char* ssd;  // null: none
    const char* network;
    const char* families;  // P, G, M, A
    // Used as an index without a range check, so it must stay below the number of lists there.
    int regions;           // index into region_lists()
    const char* discount;
};

// Row order matters to callers: raw_rows and build_catalogue keep it, and filter returns its
// matches in it. The p4d.24xlarge row uses region list 11, the last one.
constexpr TypeRow kTypeRows[] = {
    {"AWS", "t3.micro", "0.1", 2, 1, 0, nullptr, "~5", "PG", 0, "0.0"},
    {"AWS", "m5.large", "1", 2, 8, 0, nullptr, "~10", "PG", 0, "0.0"},
    {"AWS", "m5.xlarge", "2", 4, 16, 0, nullptr, "~10", "G", 0, "25"},
    {"AWS", "m5.2xlarge", "4", 8, 32, 0, nullptr, "~10", "G", 0, "37.5"},
    {"AWS", "m5.4xlarge", "8", 16, 64, 0, nullptr, "~10", "G", 0, "51.13"},
    {"AWS", "m5.8xlarge", "16", 32, 128, 0, nullptr, "10", "G", 0, "68.75"},
    {"AWS", "m5.12xlarge", "24", 48, 192, 0, nullptr, "10", "G", 0, "73.96"},
    {"AWS", "m5.16xlarge", "32", 64, 256, 0, nullptr, "10", "G", 0, "76.56"},
    {"AWS", "m5.24xlarge", "48", 96, 384, 0, nullptr, "20", "G", 0, "79.17"},
    {"AWS", "m5.metal", "48", 96, 384, 0, nullptr, "25", "G", 0, "79.17"},
    {"AWS", "m6i.large", "1", 2, 8, 0, nullptr, "~13", "PG", 1, "0.0"},
    {"AWS", "m6i.xlarge", "2", 4, 16, 0, nullptr, "~13", "G", 1, "25"},
    {"AWS", "m6i.2xlarge", "4", 8, 32, 0, nullptr, "~13", "G", 1, "37.5"},
    {"AWS", "m6i.4xlarge", "8", 16, 64, 0, nullptr, "~13", "G", 1, "53.13"},
    {"AWS", "m6i.8xlarge", "16", 32, 128, 0, nullptr, "12.5", "G", 1, "68.75"},
    {"AWS", "m6i.12xlarge", "24", 48, 192, 0, nullptr, "19", "G", 1, "73.96"},
    {"AWS", "m6i.16xlarge", "32", 64, 256, 0, nullptr, "25", "G", 1, "76.56"},
    {"AWS", "m6i.24xlarge", "48", 96, 384, 0, nullptr, "37.5", "G", 1, "79.17"},
    {"AWS", "m6i.32xlarge", "64", 128, 512, 0, nullptr, "50", "G", 1, "82.42"},
    {"AWS", "m6i.metal", "64", 128, 512, 0, nullptr, "50", "G", 1, "82.42"},
    {"AWS", "m5d.large", "1.1", 2, 8, 0, "75", "~10", "G", 0, "15.04"},
    {"AWS", "m5d.xlarge", "2.3", 4, 16, 0, "150", "~10", "G", 0, "36.28"},
    {"AWS", "m5d.2xlarge", "4.7", 8, 32, 0, "300", "~10", "G", 0, "46.9"},
    {"AWS", "m5d.4xlarge", "9.4", 16, 64, 0, "2x300", "~10", "G", 0, "60.18"},
    {"AWS", "m5d.8xlarge", "18.8", 32, 128, 0, "2x600", "10", "G", 0, "73.45"},
    {"AWS", "m5d.12xlarge", "28.2", 48, 192, 0, "2x900", "10", "G", 0, "77.88"},
    {"AWS", "m5d.16xlarge", "37.6", 64, 256, 0, "4x600", "20", "G", 0, "80.09"},
    {"AWS", "m5d.24xlarge", "56.5", 96, 384, 0, "4x900", "25", "G", 0, "82.3"},
    {"AWS", "m5d.metal", "56.5", 96, 384, 0, "4x900", "25", "G", 0, "82.3"},
    {"AWS", "m5dn.large", "1.4", 2, 8, 0, "75", "~25", "PG", 2, "29.41"},
    {"AWS", "m5dn.xlarge", "2.8", 4, 16, 0, "150", "~25", "PG", 2, "47.06"},
    {"AWS", "m5dn.2xlarge", "5.6", 8, 32, 0, "300", "~25", "PG", 2, "55.88"},
    {"AWS", "m5dn.4xlarge", "11.3", 16, 64, 0, "2x300", "~25", "PG", 2, "66.91"},
    {"AWS", "m5dn.8xlarge", "22.6", 32, 128, 0, "2x600", "25", "PG", 2, "77.94"},
    {"AWS", "m5dn.12xlarge", "34", 48, 192, 0, "2x900", "50", "G", 2, "81.62"},
    {"AWS", "m5dn.16xlarge", "45.3", 64, 256, 0, "4x600", "75", "G", 2, "83.46"},
    {"AWS", "m5dn.24xlarge", "68", 96, 384, 0, "4x900", "100", "G", 2, "83.46"},
    {"AWS", "m5dn.metal", "68", 96, 384, 0, "4x900", "100", "G", 2, "83.46"},
    {"AWS", "r5dn.24xlarge", "83.5", 96, 768, 0, "4x900", "100", "M", 3, "85.03"},
    {"AWS", "r5dn.metal", "83.5", 96, 768, 0, "4x900", "100", "M", 3, "85.03"},
    {"AWS", "r6i.24xlarge", "63", 96, 768, 0, nullptr, "37.5", "M", 4, "82.14"},
    {"AWS", "r6i.metal", "84", 128, 1024, 0, nullptr, "50", "M", 4, "85.12"},
    {"AWS", "r6i.32xlarge", "84", 128, 1024, 0, nullptr, "50", "M", 4, "85.12"},
    {"AWS", "x2idn.32xlarge", "138.9", 128, 2048, 0, "2x1900", "100", "M", 5, "86.5"},
    {"AWS", "x2iedn.32xlarge", "277.8", 128, 4096, 0, "2x1900", "100", "M", 6, "87.85"},
    {"AWS", "g4dn.xlarge", "5.4", 4, 16, 1, "125", "~25", "PA", 7, "31.56"},
    {"AWS", "g4dn.2xlarge", "7.8", 8, 32, 1, "225", "~25", "PA", 7, "36.17"},
    {"AWS", "g4dn.4xlarge", "12.5", 16, 64, 1, "225", "~25", "PA", 7, "50.17"},
    {"AWS", "g4dn.8xlarge", "22.6", 32, 128, 1, "900", "50", "PA", 7, "66.91"},
    {"AWS", "g4dn.12xlarge", "40.7", 48, 192, 4, "900", "50", "A", 7, "78.53"},
    {"AWS", "g4dn.16xlarge", "45.3", 64, 256, 1, "900", "50", "A", 7, "77.94"},
    {"AWS", "g4dn.metal", "81.5", 96, 384, 8, "2x900", "100", "A", 7, "86.2"},
    {"AWS", "g5.xlarge", "10.4", 4, 16, 1, "250", "~10", "PA", 8, "40.36"},
    {"AWS", "g5.2xlarge", "12.6", 8, 32, 1, "450", "~10", "PA", 8, "45.54"},
    {"AWS", "g5.4xlarge", "16.9", 16, 64, 1, "600", "~25", "PA", 8, "55.67"},
    {"AWS", "g5.8xlarge", "25.5", 32, 128, 1, "900", "25", "PA", 8, "65.69"},
    {"AWS", "g5.12xlarge", "59", 48, 192, 4, "3800", "40", "PA", 8, "80.96"},
    {"AWS", "g5.16xlarge", "42.6", 64, 256, 1, "1900", "25", "A", 8, "76.56"},
    {"AWS", "g5.24xlarge", "84.8", 96, 384, 4, "3800", "50", "A", 8, "85.27"},
    {"AWS", "g5.48xlarge", "169.6", 192, 768, 8, "2x3800", "100", "A", 8, "87.48"},
    {"AWS", "p3.2xlarge", "31.8", 8, 61, 1, nullptr, "~10", "A", 9, "72.55"},
    {"AWS", "p3.8xlarge", "127.5", 32, 244, 4, nullptr, "10", "A", 9, "85.29"},
    {"AWS", "p3.16xlarge", "255", 64, 488, 8, nullptr, "25", "A", 9, "87.75"},
    {"AWS", "p3dn.24xlarge", "325.1", 96, 768, 8, "2x900", "100", "A", 10, "87.7"},
    {"AWS", "p4d.24xlarge", "341.3", 96, 1152, 8, "8x1000", "400", "A", 11, "87.92"},
    {"local", "local.container", "1", 4, 8, 0, nullptr, "10", "PG", 0, "0.0"},
    {"AWS", "t3.small", "0.2", 2, 2, 0, nullptr, "~5", "PG", 0, "0.0"},
    {"AWS", "t3.medium", "0.4", 2, 4, 0, nullptr, "~5", "PG", 0, "0.0"},
    {"AWS", "t3.large", "0.8", 2, 8, 0, nullptr, "~5", "PG", 0, "0.0"},
};

// The decimal point alone decides the path: "34" becomes an integer, while "0.0" becomes a float
// although its value is whole. The mix shows only in the raw rows, since build_catalogue passes
// power and discount through to_float.
py::object raw_number(const char* text) {
    if (std::strchr(text, '.')) return to_float(py::str(text));
    return to_int(py::str(text));
}

// The returned text is looked up as an attribute of the family enumeration, so it must match a
// member name given in register_instance_family. Every letter other than P, G and M ends in the
// default branch, so a new family needs a case of its own or its rows would count as accelerated
// computing.
const char* family_member(char letter) {
    switch (letter) {
        case 'P': return "POPULAR";
        case 'G': return "GENERAL_PURPOSE";
        case 'M': return "MEMORY_OPTIMIZED";
        default: return "ACCELERATED_COMPUTING";
    }
}

// The raw rows, each with a family list and region list of its own.
py::list raw_rows(py::handle family_cls) {
    // The order of the appends below is a contract with build_catalogue, which reads the eleven
    // columns by position, 0 for cloud up to 10 for discount. A column added in the middle has to
    // be added there too.
    py::list rows;
    for (const auto& r : kTypeRows) {
        py::list families;
        // Walks the letters up to the terminating zero, so "PG" gives POPULAR followed by
        // GENERAL_PURPOSE, and the type is found under both families.
        for (const char* p = r.families; *p; ++p) families.append(family_cls.attr(family_member(*p)));
        py::list regions;
        // List 0 leaves the Python list empty, which filter later reads as no restriction on the
        // region.
        for (const char* name : region_lists()[static_cast<size_t>(r.regions)]) regions.append(py::str(name));
        py::list row;
        row.append(py::str(r.cloud));
        row.append(py::str(r.type));
        row.append(raw_number(r.power));
        row.append(py::int_(r.cpu));
        row.append(py::int_(r.memory));
        row.append(py::int_(r.gpu));
        // Both branches are cast to py::object because the conditional operator needs one common
        // type for a string and None.
        row.append(r.ssd ? py::object(py::str(r.ssd)) : py::object(py::none()));
        row.append(py::str(r.network));
        row.append(families);
        row.append(regions);
        row.append(raw_number(r.discount));
        rows.append(row);
    }
    return rows;
}

// The test is Python's own startswith and thus case-sensitive, so build_catalogue hands it
// lower-cased text.
bool starts_with(py::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

// Builds the catalogue from the raw rows into a new list; the caller assigns
// it only once it is complete, so readers never see a half-built catalogue.
py::list build_catalogue(py::handle rows) {
    // The class is asked for by name on each build. It has to be registered before
    // register_instances, whose last step already triggers the first build.
    py::object type_cls = global("CloudInstanceTypeDef");
    py::list out;
    // Rows come from a class attribute that Python code can replace, so they are read through the
    // iterator and index protocols and not from kTypeRows. A row needs at least eleven entries, as
    // the highest index read is 10.
    for (auto row : py::iter(rows)) {
        py::object cloud = text(row[py::int_(0)]);
        py::object type = text(row[py::int_(1)]);
        py::dict kw;
        // The keys must equal the parameter names of the CloudInstanceTypeDef constructor, since
        // all values are passed by keyword. The `default` parameter is left out and so keeps its
        // False.
        kw["cloud"] = cloud;
        kw["instance_type"] = type;
        kw["power"] = to_float(row[py::int_(2)]);
        kw["cpu_cores"] = to_int(row[py::int_(3)]);
        kw["memory_gb"] = to_int(row[py::int_(4)]);
        kw["gpu_cores"] = to_int(row[py::int_(5)]);
        kw["local_ssd"] = row[py::int_(6)];
        kw["network"] = row[py::int_(7)];
        // The family list and the region list are handed on without a copy being made here, so
        // treat them as shared with the raw row when changing one in place.
        kw["instance_family_list"] = row[py::int_(8)];
        kw["available_regions"] = row[py::int_(9)];
        kw["discount"] = to_float(row[py::int_(10)]);
        py::object type_lower = type.attr("lower")();
        // Marks the types that filter hides unless asked: those of a cloud starting with "local",
        // and those starting with "t3" except t3.micro. So local.container and t3.small are
        // development types, while t3.micro and m5.large are not. Further "t3" rows added to the
        // table become development types without any other change.
        bool dev = starts_with(cloud.attr("lower")(), "local") ||
                   (starts_with(type_lower, "t3") && !starts_with(type_lower, "t3.micro"));
        kw["development_instance"] = py::bool_(dev);
        // PyObject_Call insists on a tuple for the positional arguments, hence the empty one. It
        // returns a new reference, which steal takes over.
        out.append(steal(PyObject_Call(type_cls.ptr(), py::tuple().ptr(), kw.ptr())));
    }
    return out;
}

// The static methods receive no class argument and reach the catalogue through this look-up.
// Called on a subclass, they still work on CloudInstances, whereas static_init and filter use the
// class they were called on.
py::object instances() { return global("CloudInstances"); }

}  // namespace

// Has to run before the type definition and the catalogue are registered, because both read
// CloudInstanceFamily from the module while they build their signatures. The member names here are
// also the ones family_member returns. The to_list method turns the class itself into a list, as
// iterating an enumeration yields its members in definition order. Its return annotation holds the
// class name as text, since the class does not exist yet at that point.
void register_instance_family(py::module_& m) {
    make_enum(m, "CloudInstanceFamily", py::tuple(),
              {{"POPULAR", py::str("Popular")},
               {"GENERAL_PURPOSE", py::str("General Purpose")},
               {"MEMORY_OPTIMIZED", py::str("Memory Optimized")},
               {"ACCELERATED_COMPUTING", py::str("Accelerated Computing")}},
              [](ClassBuilder& cb) {
                  cb.classmethod("to_list", {"cls"},
                                 [](const Args& a) { return steal(PySequence_List(a[0].ptr())); },
                                 import_attr("typing", "List")[py::str("CloudInstanceFamily")]);
              });
}

// Needs CloudInstanceFamily on the module already, and must itself come before register_instances,
// which uses the finished class in its annotations.
void register_instance_type_def(py::module_& m) {
    py::object str_t = builtin("str");
    py::object int_t = builtin("int");
    py::object float_t = builtin("float");
    py::object bool_t = builtin("bool");
    py::object list_t = import_attr("typing", "List");

    ClassBuilder cb(m, "CloudInstanceTypeDef");
    cb.method("__init__",
              {req("self"), req("cloud", str_t), req("instance_type", str_t), req("power", float_t).number(),
               req("cpu_cores", int_t), req("memory_gb", float_t).number(), req("gpu_cores", int_t),
               req("local_ssd", ann_optional(str_t)), req("network", ann_optional(str_t)),
               req("instance_family_list", list_t[m.attr("CloudInstanceFamily")]),
               req("available_regions", list_t[str_t]), req("discount", float_t).number(),
               opt("development_instance", py::bool_(false), bool_t), opt("default", py::bool_(false), bool_t)},
              [](const Args& a) {
                  // The checks and the number conversions stand before the first assignment, so if
                  // one of them throws, the object has received no attributes. The indexes follow
                  // the parameter list above, with self at 0, discount at 11 and default at 13.
                  // Adding a parameter in the middle shifts those behind it.
                  check_str(a[1], "cloud");
                  check_str(a[2], "instance_type");
                  py::object power = decimal_arg(a[3]);
                  py::object memory = decimal_arg(a[5]);
                  py::object discount = decimal_arg(a[11]);
                  py::handle self = a[0];
                  self.attr("cloud") = a[1];
                  self.attr("instance_type") = a[2];
                  self.attr("power") = power;
                  self.attr("cpu_cores") = a[4];
                  self.attr("memory_gb") = memory;
                  self.attr("gpu_cores") = a[6];
                  self.attr("local_ssd") = a[7];
                  self.attr("network") = a[8];
                  self.attr("instance_family_list") = a[9];
                  self.attr("available_regions") = a[10];
                  self.attr("discount") = discount;
                  self.attr("development_instance") = a[12];
                  self.attr("default") = a[13];
                  return py::none();
              })
        .method("__str__", {"self"},
                [](const Args& a) {
                    // For the first catalogue row this gives "cloud: AWS, instance_type:
                    // t3.micro". The __str__ of CloudNode embeds this text in its own.
                    return join({py::str("cloud: "), text(a[0].attr("cloud")), py::str(", instance_type: "),
                                 text(a[0].attr("instance_type"))});
                },
                str_t)
        .staticmethod("get_empty", {},
                      [](const Args&) {
                          // Builds the placeholder that a CloudNode gets when it is created
                          // without a type. It carries the name m5.large, but its figures are zero
                          // and its regions empty, so it does not equal the real m5.large row.
                          // With a memory of 0.0 the node's free memory percentage comes out as
                          // None. Both lists are new on each call, so placeholders do not share
                          // them.
                          py::list families;
                          families.append(global("CloudInstanceFamily").attr("GENERAL_PURPOSE"));
                          return global("CloudInstanceTypeDef")(
                              py::arg("cloud") = "AWS", py::arg("instance_type") = "m5.large", py::arg("power") = 0.0,
                              py::arg("cpu_cores") = 0, py::arg("memory_gb") = 0.0, py::arg("gpu_cores") = 0,
                              py::arg("local_ssd") = py::none(), py::arg("network") = py::none(),
                              py::arg("instance_family_list") = families, py::arg("available_regions") = py::list(),
                              py::arg("discount") = 0.0, py::arg("development_instance") = false,
                              py::arg("default") = false);
                      },
                      py::str("CloudInstanceTypeDef"))
        .property("is_free_tier",
                  [](const Args& a) {
                      // Both comparisons are exact, unlike the lower-cased prefix tests in
                      // build_catalogue: a cloud spelled "aws" does not count.
                      return py::object(
                          py::bool_(py_equal(a[0].attr("cloud"), "AWS") && py_equal(a[0].attr("instance_type"), "t3.micro")));
                  },
                  nullptr, bool_t);
    cb.build();
}

void register_static_init(py::module_& m) {
    // Makes a function that can serve as a class decorator: it runs the class's own static_init,
    // if there is one, and returns the same class. It must be registered before
    // register_instances, which applies it to CloudInstances.
    FnSpec fs;
    fs.name = "static_init";
    fs.module = py::cast<std::string>(m.attr("__name__"));
    fs.params = {"cls"};
    fs.body = [](const Args& a) {
        // The None default lets a class without the hook pass through unchanged instead of raising
        // an attribute error.
        py::object hook = py::getattr(a[0], "static_init", py::none());
        if (truthy(hook)) a[0].attr("static_init")();
        // The argument is only a borrowed handle, so the result takes a reference of its own
        // before it is returned.
        return py::reinterpret_borrow<py::object>(a[0]);
    };
    m.attr("static_init") = make_function(std::move(fs));
}

void register_instances(py::module_& m) {
    py::object str_t = builtin("str");
    py::object bool_t = builtin("bool");
    py::object type_t = m.attr("CloudInstanceTypeDef");

    ClassBuilder cb(m, "CloudInstances");
    // The raw rows are made once, at registration, and stay on the class as the source for
    // rebuilds. After a change to instance_type_def_list, static_init must run again before find
    // and filter can see it. The built list starts empty and is replaced as a whole, not filled in
    // place, so a list fetched earlier keeps its old contents.
    cb.attr("instance_type_def_list", raw_rows(m.attr("CloudInstanceFamily")))
        .attr("instance_type_list", py::list())
        .classmethod("static_init", {"cls"},
                     [](const Args& a) {
                         py::list built = build_catalogue(a[0].attr("instance_type_def_list"));
                         a[0].attr("instance_type_list") = built;
                         return py::none();
                     })
        .staticmethod("add_dev_instances", {},
                      [](const Args&) {
                          py::object core_def = global("CoreDef");
                          // The catalogue is rebuilt with DEBUG switched on, and the flag then
                          // returns to its earlier value. Restoring the saved value and not plain
                          // False matters when DEBUG was already on before the call.
                          py::object saved = core_def.attr("DEBUG");
                          core_def.attr("DEBUG") = py::bool_(true);
                          try {
                              instances().attr("static_init")();
                          } catch (py::error_already_set&) {
                              // The flag goes back while the failure goes on.
                              core_def.attr("DEBUG") = saved;
                              // A bare throw passes on the exception already caught, so the caller
                              // gets the Python error with its type and traceback.
                              throw;
                          }
                          core_def.attr("DEBUG") = saved;
                          return py::none();
                      })
        .staticmethod("find", {req("cloud", str_t), req("instance_type", str_t)},
                      [](const Args& a) {
                          check_str(a[0], "cloud");
                          check_str(a[1], "instance_type");
                          // The list is read from the class at each call, so a look-up after a
                          // rebuild searches the new list.
                          return find_in_catalogue(instances().attr("instance_type_list"), "instance_type", a[0], a[1]);
                      },
                      type_t)
        .staticmethod("get_default_local_instance_type", {},
                      [](const Args&) { return instances().attr("find")("local", "local.container"); }, type_t)
        .staticmethod("get_default_instance_type_def", {req("cloud", str_t), req("is_gpu", bool_t)},
                      [](const Args& a) {
                          check_str(a[0], "cloud");
                          // The cloud goes to find unchanged, and the table has both of these
                          // names under "AWS" only. Renaming or removing either row would break
                          // this default.
                          const char* type = truthy(a[1]) ? "g4dn.xlarge" : "t3.micro";
                          return instances().attr("find")(a[0], type);
                      },
                      type_t)
        .classmethod("filter",
                     {req("cls"), req("family", m.attr("CloudInstanceFamily")),
                      opt("region_name", py::none(), ann_optional(str_t)),
                      opt("include_development_instances", py::bool_(false))},
                     [](const Args& a) {
                         // The flag is the same for all rows, so its truth value is worked out
                         // once, before the loop.
                         bool with_dev = truthy(a[3]);
                         py::list out;
                         for (auto t : py::iter(a[0].attr("instance_type_list"))) {
                             if (truthy(t.attr("development_instance")) && !with_dev) continue;
                             // A type can sit in several families and is returned for each of
                             // them: t3.micro matches POPULAR as well as GENERAL_PURPOSE.
                             if (!py_contains(t.attr("instance_family_list"), a[1])) continue;
                             // No region given means no limit by region. Otherwise a type with an
                             // empty region list passes for any region, and one with a filled list
                             // must name it. For "eu-north-1", m5.large passes through its empty
                             // list and m6i.large because list 1 names the region, while
                             // m5dn.large with list 2 is dropped.
                             if (!a[2].is_none()) {
                                 py::object regions = t.attr("available_regions");
                                 if (truthy(regions) && !py_contains(regions, a[2])) continue;
                             }
                             // The result is a new list, but its entries are the catalogue's own
                             // objects, so changing an attribute of one changes the catalogue.
                             out.append(t);
                         }
                         return py::object(out);
                     },
                     import_attr("typing", "List")[type_t]);
    // The class is kept in a local first, so that the decorator can fill instance_type_list before
    // the assignment below puts the class on the module. This works because the hook uses the
    // class passed to it and does not go through instances().
    py::object cls = cb.build(false);
    m.attr("CloudInstances") = m.attr("static_init")(cls);
}

void register_instance_config(py::module_& m) {
    py::object str_t = builtin("str");
    py::object opt_str = ann_optional(str_t);
    ClassBuilder cb(m, "CloudInstanceConfig");
    cb.method("__init__",
              {req("self"), opt("disk_size", py::none(), ann_optional(builtin("int"))),
               opt("launch_instance_settings", py::none(), ann_optional(builtin("dict"))),
               opt("key_pair_name", py::none(), opt_str),
               opt("instance_template", py::none(), ann_optional(py::str("InstanceTemplate"))),
               opt("name", py::none(), opt_str), opt("instance_profile_name", py::none(), opt_str)},
              [](const Args& a) {
                  py::handle self = a[0];
                  // Drawn anew for each object, so two configurations with equal settings still
                  // differ in their uuid.
                  self.attr("uuid") = text(global("uuid4")());
                  // The order must match the parameter list above, since the loop pairs name i
                  // with argument i + 1: disk_size takes a[1] and instance_profile_name takes
                  // a[6]. A swap here would store values under the wrong names without any error.
                  const char* names[] = {"disk_size", "launch_instance_settings", "key_pair_name",
                                         "instance_template", "name", "instance_profile_name"};
                  for (size_t i = 0; i < 6; ++i) self.attr(names[i]) = a[i + 1];
                  return py::none();
              })
        .method("get_safe_instance_profile_name", {"self"},
                [](const Args& a) {
                    // The constructor stores the profile name without a type check, so the check
                    // happens here, on reading. None becomes an empty string, text is returned as
                    // it is, and anything else raises a TypeError naming the type found. Callers
                    // can thus treat the result as text without testing for None.
                    py::object name = a[0].attr("instance_profile_name");
                    if (name.is_none()) return py::object(py::str(""));
                    if (!PyUnicode_Check(name.ptr())) {
                        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(name.ptr())->tp_name);
                        throw py::error_already_set();
                    }
                    return name;
                },
                str_t);
    cb.build();
}

}  // namespace nimbusmodel
