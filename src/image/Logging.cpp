/*
 * Hands the finished line to the provider on destruction; an exception leaving a destructor would
 * end the program.
 */
#include "image/Logging.h"

#include "image/LoggingProvider.h"

#include <iostream>

Logging::~Logging()
{
    try
    {
        LoggingProviderInst::log(LoggingProvider::SeverityLevel(0), mLine.str(), std::string());
        LoggingProviderInst::flush();
    }
    catch (...)
    {
        std::cout << "Exception in destructor ~Logging." << std::endl;
    }
}
