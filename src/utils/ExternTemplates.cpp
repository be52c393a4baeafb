// The explicit instantiations that ExternTemplates.h declares (see there).
#include "utils/ExternTemplates.h"

// Boost.Format for char: the format object, its parsed items, its string buffer and the errors it throws.
// The buffer has a constructor that does not compile, so its members are named one by one.
template class boost::basic_format<char>;
template class boost::io::detail::format_item<char, std::char_traits<char>, std::allocator<char>>;
template class boost::io::detail::stream_format_state<char, std::char_traits<char>>;
template class boost::optional_detail::optional_base<std::locale>;
TVX_FORMAT_BUFFER_MEMBERS(template)
template class boost::wrapexcept<boost::io::bad_format_string>;
template class boost::wrapexcept<boost::io::too_few_args>;
template class boost::wrapexcept<boost::io::too_many_args>;
template class boost::wrapexcept<boost::io::out_of_range>;
template class boost::wrapexcept<boost::bad_function_call>;
template class boost::wrapexcept<boost::system::system_error>;

// RapidJSON's document, values, allocator and compact writer into a string buffer.
template class rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
template class rapidjson::GenericValue<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>>;
template class rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>,
                                          rapidjson::CrtAllocator>;
template class rapidjson::GenericStringBuffer<rapidjson::UTF8<>, rapidjson::CrtAllocator>;
template class rapidjson::Writer<rapidjson::StringBuffer>;

// Asio's executors of an io_context (plain, and with outstanding work).
template class boost::asio::io_context::basic_executor_type<std::allocator<void>, 0>;
template class boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>;

// The strings, and the byte, word, flag and text vectors of images, frames and parameters. (The standard
// library's own compiled strings are not declared for C++20.)
template class std::basic_string<char>;
template class std::vector<bool>;
template class std::vector<unsigned char>;
template class std::vector<unsigned short>;
template class std::vector<unsigned int>;
template class std::vector<std::string>;
