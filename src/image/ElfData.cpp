/*
 * Keeps two machine numbers apart: setMachine stores the writer's override, while getMachine
 * reports the last header read.
 */
#include "image/ElfData.h"

ElfData::ElfData() = default;

ElfData::ElfData(const ProgData& image) : mProgData(std::make_unique<ProgData>(image)) {}

ElfData::~ElfData() = default;

void ElfData::setMachine(uint16_t machine)
{
    mMachine = machine;
}

uint16_t ElfData::getMachine() const
{
    return mElfDataRecord ? mElfDataRecord->mHeader.e_machine : 0;
}
