// Third-party class templates that nearly every source file instantiates alike, compiled once for the whole
// tree (ExternTemplates.cpp, in tvx_asio, which every target links): under the sanitizers their code is
// otherwise generated and optimised again in each library's compiler run, a fifth of such a run's time.
// Precompiled with the common headers (cmake/TorvexTargets.cmake), so every batched source sees these
// declarations; a source compiled without them instantiates the same code itself, which links alike.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/format.hpp>
#include <boost/function.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

// Boost.Format for char: the format object, its parsed items, its string buffer and the errors it throws.
// The buffer has a constructor that does not compile, so its members are named one by one.
extern template class boost::basic_format<char>;
extern template class boost::io::detail::format_item<char, std::char_traits<char>, std::allocator<char>>;
extern template class boost::io::detail::stream_format_state<char, std::char_traits<char>>;
extern template class boost::optional_detail::optional_base<std::locale>;
#define TVX_FORMAT_BUFFER_MEMBERS(prefix)                                                                        \
    prefix void boost::io::basic_altstringbuf<char>::clear_buffer();                                           \
    prefix void boost::io::basic_altstringbuf<char>::str(const std::string&);                                  \
    prefix boost::io::basic_altstringbuf<char>::size_type boost::io::basic_altstringbuf<char>::size() const;    \
    prefix boost::io::basic_altstringbuf<char>::size_type boost::io::basic_altstringbuf<char>::cur_size() const; \
    prefix boost::io::basic_altstringbuf<char>::pos_type boost::io::basic_altstringbuf<char>::seekoff(          \
        off_type, std::ios_base::seekdir, std::ios_base::openmode);                                            \
    prefix boost::io::basic_altstringbuf<char>::pos_type boost::io::basic_altstringbuf<char>::seekpos(          \
        pos_type, std::ios_base::openmode);                                                                    \
    prefix boost::io::basic_altstringbuf<char>::int_type boost::io::basic_altstringbuf<char>::underflow();      \
    prefix boost::io::basic_altstringbuf<char>::int_type boost::io::basic_altstringbuf<char>::pbackfail(int_type); \
    prefix boost::io::basic_altstringbuf<char>::int_type boost::io::basic_altstringbuf<char>::overflow(int_type); \
    prefix void boost::io::basic_altstringbuf<char>::dealloc();
TVX_FORMAT_BUFFER_MEMBERS(extern template)
extern template class boost::wrapexcept<boost::io::bad_format_string>;
extern template class boost::wrapexcept<boost::io::too_few_args>;
extern template class boost::wrapexcept<boost::io::too_many_args>;
extern template class boost::wrapexcept<boost::io::out_of_range>;
extern template class boost::wrapexcept<boost::bad_function_call>;
extern template class boost::wrapexcept<boost::system::system_error>;

// RapidJSON's document, values, allocator and compact writer into a string buffer.
extern template class rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
extern template class rapidjson::GenericValue<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>>;
extern template class rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>,
                                                 rapidjson::CrtAllocator>;
extern template class rapidjson::GenericStringBuffer<rapidjson::UTF8<>, rapidjson::CrtAllocator>;
extern template class rapidjson::Writer<rapidjson::StringBuffer>;

// Asio's executors of an io_context (plain, and with outstanding work).
extern template class boost::asio::io_context::basic_executor_type<std::allocator<void>, 0>;
extern template class boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>;

// The strings, and the byte, word, flag and text vectors of images, frames and parameters. (The standard
// library's own compiled strings are not declared for C++20.)
extern template class std::basic_string<char>;
extern template class std::vector<bool>;
extern template class std::vector<unsigned char>;
extern template class std::vector<unsigned short>;
extern template class std::vector<unsigned int>;
extern template class std::vector<std::string>;
