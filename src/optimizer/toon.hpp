#pragma once
// The compact result encoding: a JSON text rewritten as indented lines of names and values,
// hyphen items for array elements, and tab-separated tables for arrays of objects that share
// one set of members. Written for models to read; nothing parses it back. Used only when it
// is shorter than the JSON it replaces.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvd::optimizer {

// The encoded text when text is JSON and the encoding is shorter; otherwise text unchanged
// (callers recognise that by its length). Never fails.
std::string EncodeTOON(std::string_view text);

namespace detail {
// The same through the general parser's tree of values: what EncodeTOON does for texts the flat
// reading leaves to it, and what it is checked against.
std::string EncodeTOONGeneral(std::string_view text);
}  // namespace detail

// The parts, writing into one growing buffer.
void encodeTOONValue(const boost::json::value& v, int depth, std::string& out);
void encodeTOONMap(const boost::json::object& o, int depth, std::string_view indent, std::string& out);
void encodeTOONArray(const boost::json::array& a, int depth, std::string_view indent, std::string& out);
void encodeTabularCell(const boost::json::value& v, std::string& out);
void encodeTOONString(std::string_view s, std::string& out);
// A number as the encoding writes it: shortest round-trip digits, plain for decimal exponents
// from -4 to 5, else mantissa and a signed exponent of at least two digits ("1e+06").
void encodeTOONNumber(double f, std::string& out);
// The member names in byte order when every element is an object with exactly the first
// element's names; false for an empty array or a first element that is not an object.
bool uniformObjectArray(const boost::json::array& a, std::vector<std::string_view>& names);

// The value's JSON as a number: every JSON number, integers included, is a 64-bit float here.
double JSONNumber(const boost::json::value& v);

}  // namespace corvd::optimizer
