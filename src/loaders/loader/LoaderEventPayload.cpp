/*
 * Streams one JSON object into a string buffer: the constructor opens it, the chained calls append
 * members in call order, and finish closes it and copies the text out. Each instance serves one
 * payload, and finish must come last. Repeated keys are written as given, without a check.
 */
#include "loaders/loader/LoaderEventPayload.h"

LoaderEventPayload::LoaderEventPayload() : mWriter(mBuffer)
{
    mWriter.StartObject();
}

LoaderEventPayload& LoaderEventPayload::text(const char* key, const std::string& value)
{
    mWriter.Key(key);
    mWriter.String(value.c_str());
    return *this;
}

LoaderEventPayload& LoaderEventPayload::texts(const char* key, const std::vector<std::string>& values)
{
    mWriter.Key(key);
    mWriter.StartArray();
    for (const auto& value : values)
        mWriter.String(value.c_str());
    mWriter.EndArray();
    return *this;
}

LoaderEventPayload& LoaderEventPayload::integer(const char* key, int value)
{
    mWriter.Key(key);
    mWriter.Int(value);
    return *this;
}

LoaderEventPayload& LoaderEventPayload::flag(const char* key, bool value)
{
    mWriter.Key(key);
    mWriter.Bool(value);
    return *this;
}

std::string LoaderEventPayload::finish()
{
    mWriter.EndObject();
    return std::string(mBuffer.GetString(), mBuffer.GetSize());
}
