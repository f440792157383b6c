// Classes and enumerations made by calling their metaclass.
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace qvkit {

// Collects a class's name, bases and namespace dict, then makes the class at run time by calling
// its metaclass. Calls chain: the adding methods wrap a C++ body with function() and store the
// result in ns_ through attr(), and build() hands ns_ to the metaclass. Order matters, since
// function() reads qualname_ and style_ when it is called, and member_doc() and order_first() need
// their names already stored. make_enum() uses a builder only to gather methods, then copies them
// into the namespace that EnumMeta prepared.
ClassBuilder::ClassBuilder(py::handle module, std::string name, py::tuple bases, py::object metaclass)
    : module_(module), name_(name), qualname_(std::move(name)), bases_(std::move(bases)),
      meta_(std::move(metaclass)) {
    if (!meta_) meta_ = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
    // Set explicitly, because type would otherwise take __module__ from the globals of whichever
    // Python frame is running.
    ns_["__module__"] = py::str(module_name());
    ns_["__qualname__"] = py::str(qualname_);
}

std::string ClassBuilder::module_name() const {
    return py::cast<std::string>(module_.attr("__name__"));
}

// A nested name such as Outer.Inner must be given before methods are added: run then gets
// Outer.Inner.run, while functions made earlier keep the old prefix.
ClassBuilder& ClassBuilder::qualify(std::string qualname) {
    qualname_ = std::move(qualname);
    ns_["__qualname__"] = py::str(qualname_);
    return *this;
}

ClassBuilder& ClassBuilder::doc(const std::string& text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

ClassBuilder& ClassBuilder::member_doc(const std::string& name, const char* text) {
    py::str key(name);
    if (!ns_.contains(key)) throw py::key_error(name);
    py::object member = ns_[key];
    py::str doc(text);
    // Static and class methods, and properties, show their function's text.
    if (PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type) ||
        PyObject_TypeCheck(member.ptr(), &PyClassMethod_Type))
        py::setattr(member.attr("__func__"), "__doc__", doc);
    else if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type))
        py::setattr(member.attr("fget"), "__doc__", doc);
    // A property copies its getter's text when it is created, so changing the getter afterwards
    // would not reach it; the property needs its own assignment.
    py::setattr(member, "__doc__", doc);
    return *this;
}

ClassBuilder& ClassBuilder::member_docs(std::initializer_list<std::pair<const char*, const char*>> docs) {
    for (const auto& [name, text] : docs) member_doc(name, text);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::function(const std::string& name, std::vector<Param> params, Body body,
                                  py::object return_ann, bool abstract) {
    FnSpec fs;
    fs.name = name;
    fs.qualname = qualname_ + "." + name;
    fs.module = module_name();
    fs.params = std::move(params);
    fs.body = std::move(body);
    fs.return_ann = std::move(return_ann);
    fs.abstract = abstract;
    fs.style = style_;
    return make_function(std::move(fs));
}

ClassBuilder& ClassBuilder::method(const std::string& name, std::vector<Param> params, Body body,
                                   py::object return_ann, bool abstract) {
    return attr(name, function(name, std::move(params), std::move(body), std::move(return_ann), abstract));
}

ClassBuilder& ClassBuilder::staticmethod(const std::string& name, std::vector<Param> params, Body body,
                                         py::object return_ann, bool abstract) {
    py::object fn = function(name, std::move(params), std::move(body), std::move(return_ann), abstract);
    // The wrapper holds its own reference to fn, so the local one can go; the call returns a new
    // reference, hence the steal.
    py::object sm = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
    if (!sm) throw py::error_already_set();
    return attr(name, sm);
}

ClassBuilder& ClassBuilder::classmethod(const std::string& name, std::vector<Param> params, Body body,
                                        py::object return_ann) {
    py::object fn = function(name, std::move(params), std::move(body), std::move(return_ann));
    py::object cm = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
    if (!cm) throw py::error_already_set();
    return attr(name, cm);
}

ClassBuilder& ClassBuilder::property(const std::string& name, Body getter, Body setter, py::object return_ann,
                                     bool abstract) {
    py::object fget = function(name, {"self"}, std::move(getter), std::move(return_ann), abstract);
    py::object fset = py::none();
    // An empty setter leaves fset as None, which makes the property read-only.
    if (setter) fset = function(name, {"self", "value"}, std::move(setter));
    // The built-in property reports itself abstract when its getter does, so the flag is passed to
    // fget alone.
    py::object prop = py::module_::import("builtins").attr("property")(fget, fset);
    return attr(name, prop);
}

ClassBuilder& ClassBuilder::typed_property(const std::string& name, Expect value_kind, Body getter, Body setter,
                                           bool none_ok, py::object return_ann) {
    py::object fget = function(name, {"self"}, std::move(getter), std::move(return_ann));
    Param value("value");
    // The kind is checked before the setter body runs, so a refused value raises at the assignment
    // and never reaches the body; none_ok lets None through.
    value.expect = value_kind;
    value.none_ok = none_ok;
    py::object fset = function(name, {"self", std::move(value)}, std::move(setter));
    py::object prop = py::module_::import("builtins").attr("property")(fget, fset);
    return attr(name, prop);
}

ClassBuilder& ClassBuilder::order_first(const char* const* names, size_t count) {
    py::dict ordered;
    // A name not in ns_ raises KeyError here, before ns_ is cleared. With a, b, c stored and c
    // asked for first, the result is c, a, b.
    for (size_t i = 0; i < count; ++i) ordered[names[i]] = ns_[names[i]];
    for (auto item : ns_)
        if (!ordered.contains(item.first)) ordered[item.first] = item.second;
    ns_.clear();
    for (auto item : ordered) ns_[item.first] = item.second;
    return *this;
}

py::object ClassBuilder::build(bool publish) {
    py::object cls = meta_(py::str(name_), bases_, ns_);
    // Published under the plain name, even when qualify() gave a dotted one.
    if (publish) module_.attr(name_.c_str()) = cls;
    return cls;
}

std::vector<EnumMember> same_named(std::initializer_list<const char*> names) {
    std::vector<EnumMember> out;
    for (const char* n : names) out.push_back({n, py::str(n)});
    return out;
}

py::object make_enum(py::handle module, const std::string& name, py::tuple bases,
                     const std::vector<EnumMember>& members, const std::function<void(ClassBuilder&)>& extra,
                     bool format_as_value) {
    py::module_ enum_mod = py::module_::import("enum");
    py::object meta = enum_mod.attr("EnumMeta");
    // With no bases given, members are also str, so they compare equal to their text.
    if (bases.empty()) bases = py::make_tuple(py::module_::import("builtins").attr("str"), enum_mod.attr("Enum"));
    ClassBuilder cb(module, name, bases, meta);
    // _EnumDict from __prepare__ keeps the member bookkeeping the metaclass needs.
    py::object ns = meta.attr("__prepare__")(py::str(name), bases);
    ns["__module__"] = py::str(cb.module_name());
    ns["__qualname__"] = py::str(name);
    for (const auto& m : members) ns[py::str(m.name)] = m.value;
    if (format_as_value) {
        // f-strings of a text member show its value.
        cb.method("__format__", {"self", "format_spec"}, [](const Args& a) {
            py::object value = a[0].attr("_value_");
            return steal(PyObject_Format(value.ptr(), a[1].ptr()));
        });
    }
    if (extra) extra(cb);
    for (auto item : cb.ns()) {
        std::string key = py::cast<std::string>(item.first);
        // Both were set on ns before the members, so the builder's copies are skipped.
        if (key == "__module__" || key == "__qualname__") continue;
        // This assignment runs _EnumDict's own checks: a native function is a descriptor and stays
        // a method, while a plain value stored by extra under an ordinary name becomes one more
        // member.
        ns[item.first] = item.second;
    }
    py::object cls = meta(py::str(name), bases, ns);
    module.attr(name.c_str()) = cls;
    return cls;
}

}  // namespace qvkit
