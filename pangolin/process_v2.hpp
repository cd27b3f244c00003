#pragma once
// Boost.Process v2 on std::filesystem. Its 1.81 config header names
// boost::optional without including it in that mode, so include it first.

#include <boost/optional.hpp>
#include <boost/type_traits.hpp>

#include <type_traits>

#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
