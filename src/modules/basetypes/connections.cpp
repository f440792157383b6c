// Connection kinds with their display names and icon paths.
#include "basetypes.hpp"

#include <array>

namespace basetypes {
using namespace qvkit;

namespace {

struct ConnRow {
    const char* name;
    bool relational;
    bool extension;
    const char* display;
    const char* icon;
};

// Declaration order of the members.
constexpr std::array<ConnRow, 23> kConns = {{
    {"DISKITEM", false, false, "Local Files", "laptop.png"},
    {"NODE_FILE", false, false, "Cloud Worker Files", "cloud-data.png"},
    {"S3", false, false, "Amazon S3", "s3.png"},
    {"REDSHIFT", true, false, "Amazon Redshift", "redshift.png"},
    {"ATHENA", true, true, "Amazon Athena", "athena.png"},
    {"SNOWFLAKE", true, false, "Snowflake", "snowflake.png"},
    {"HIVE", true, true, "Hive (Hadoop)", "hive.png"},
    {"POSTGRESQL", true, false, "PostgreSQL", "postgresql.png"},
    {"MYSQL", true, false, "MySQL", "mysql.png"},
    {"SQLITE", true, false, "SQLite", "sqlite.png"},
    {"MSSQL", true, true, "SQL Server", "mssql.png"},
    {"ORACLE", true, true, "Oracle", "oracle.png"},
    {"ELASTICSEARCH", true, true, "ElasticSearch", "elasticsearch.png"},
    {"OPENSEARCH", true, true, "OpenSearch", "opensearch.png"},
    {"TRINO", true, false, "Trino (Presto)", "trino.png"},
    {"HANA", true, true, "SAP HANA", "hana.png"},
    {"TERADATA", true, true, "Teradata", "teradata.png"},
    {"DB2", true, true, "IBM DB2", "db2.png"},
    {"DYNAMODB", true, true, "DynamoDB", "dynamodb.png"},
    {"COCKROACHDB", true, true, "CockroachDB", "cockroachdb.png"},
    {"CLOUDERA", true, true, "Cloudera", "cloudera.png"},
    {"CUSTOM_DB", true, false, "Other DB", "database.png"},
    {"IN_MEMORY", false, false, "In Memory", "laptop.png"},
}};

const ConnRow& row_of(const std::string& name) {
    for (const auto& r : kConns)
        if (name == r.name) return r;
    throw std::logic_error("unknown connection kind");
}

// The member's own name decides the yes/no columns.
const ConnRow& row_of_member(py::handle member) { return row_of(py::cast<std::string>(member.attr("_name_"))); }

py::list pairs(std::initializer_list<const char*> order, bool icons) {
    py::object conn = global("QVNConn");
    py::list out;
    for (const char* name : order) {
        const ConnRow& r = row_of(name);
        py::object text = icons ? py::str(std::string(":/rc/img/explorer_types/") + r.icon) : py::str(r.display);
        out.append(py::make_tuple(conn.attr(name), text));
    }
    return out;
}

py::object item(py::handle seq, Py_ssize_t i) { return steal(PySequence_GetItem(seq.ptr(), i)); }

// Walks a (member, text) table; the first member equal to `key` wins.
py::object look_up(py::handle table, py::handle key) {
    for (py::handle pair : table) {
        if (py_equal(item(pair, 0), key)) return item(pair, 1);
    }
    raise_text(PyExc_ValueError, add(text(key), py::str(" is not a valid connection type")));
}

}  // namespace

void register_conn(py::module_& m) {
    std::vector<EnumMember> members;
    for (const auto& r : kConns) members.push_back({r.name, py::str(r.name)});
    make_enum(m, "QVNConn", py::tuple(), members, [](ClassBuilder& c) {
        c.classmethod("from_value", {"cls", "value"}, [](const Args& a) -> py::object {
            for (py::handle member : a[0])
                if (py_equal(member, a[1])) return py::reinterpret_borrow<py::object>(member);
            raise_text(PyExc_ValueError, add(text(a[1]), py::str(" is not a valid Connection")));
        });
        c.method("__str__", {"self"}, [](const Args& a) -> py::object { return a[0].attr("upper")(); });
        py::object bool_t = builtin("bool");
        c.property("is_relational",
                   [](const Args& a) -> py::object { return py::bool_(row_of_member(a[0]).relational); }, nullptr,
                   bool_t);
        c.property("is_extension",
                   [](const Args& a) -> py::object { return py::bool_(row_of_member(a[0]).extension); }, nullptr,
                   bool_t);
        c.property("extension_name", [](const Args& a) -> py::object { return text(a[0]).attr("lower")(); },
                   nullptr, builtin("str"));
    });
}

void register_conn_names(py::module_& m) {
    ClassBuilder c(m, "QVNConnNames");
    c.attr("name_list", pairs({"DISKITEM", "NODE_FILE", "S3", "SQLITE", "MYSQL", "POSTGRESQL", "REDSHIFT", "TRINO",
                               "ATHENA", "SNOWFLAKE", "MSSQL", "ORACLE", "HIVE", "ELASTICSEARCH", "OPENSEARCH", "HANA",
                               "TERADATA", "DB2", "DYNAMODB", "COCKROACHDB", "CLOUDERA", "CUSTOM_DB", "IN_MEMORY"},
                              false));
    py::object conn_t = global("QVNConn");
    c.classmethod("get_name", {"cls", req("conn_type", conn_t)}, [](const Args& a) -> py::object {
        py_assert(truthy(a[1]));
        return look_up(a[0].attr("name_list"), a[1]);
    });
    c.classmethod("get_name_with_str", {"cls", req("conn_type_str", builtin("str"))}, [](const Args& a) -> py::object {
        check_str(a[1], "conn_type_str");
        py_assert(truthy(a[1]));
        for (py::handle pair : a[0].attr("name_list")) {
            if (py_equal(text(item(pair, 0)).attr("lower")(), a[1].attr("lower")())) return item(pair, 1);
        }
        raise_text(PyExc_ValueError, add(a[1], py::str(" is not a valid connection type")));
    });
    c.build();
}

void register_conn_icons(py::module_& m) {
    ClassBuilder c(m, "QVNConnIcons");
    c.attr("icon_path", pairs({"DISKITEM", "NODE_FILE", "S3", "SQLITE", "MYSQL", "POSTGRESQL", "REDSHIFT", "ATHENA",
                               "SNOWFLAKE", "MSSQL", "ORACLE", "HIVE", "ELASTICSEARCH", "OPENSEARCH", "TRINO", "HANA",
                               "TERADATA", "DB2", "DYNAMODB", "COCKROACHDB", "CLOUDERA", "CUSTOM_DB", "IN_MEMORY"},
                              true));
    py::object conn_t = global("QVNConn");
    c.classmethod("get_icon_path", {"cls", req("conn_type", conn_t)}, [](const Args& a) -> py::object {
        py_assert(truthy(a[1]));
        return look_up(a[0].attr("icon_path"), a[1]);
    });
    c.build();
}

}  // namespace basetypes
