#pragma once

#include <sstream>
#include <string>

// One log line under construction; the destructor sends it at level 0 and never throws.
//   Logging() << "Loaded adapter DLL: " << name;
class Logging
{
public:
    Logging() = default;
    Logging(const Logging&) = delete;
    Logging& operator=(const Logging&) = delete;
    virtual ~Logging();

    template <typename T>
    Logging& operator<<(const T& value)
    {
        mLine << value;
        return *this;
    }

    std::string text() const { return mLine.str(); }

private:
    std::ostringstream mLine;
};
