-- Target definitions of the GDB server program's tests: simulated chips behind JTAG configurations.
local RAZ = {}

-- The core-selecting target script, Base64 as chip definitions carry scripts; its text:
--[[
-- Prints a line when loaded; offers "core" 1 and 2; refuses core 3.
print("core script loaded")
local S = {}
local selected = {}
function S.setParameter(handle, name, value)
    if name == "core" and value == "3" then
        return "core 3 is held in reset"
    end
    selected[name] = value
end
function S.getInfo(handle, key)
    if key == "core" then
        return selected.core
    end
end
return S
]]
local CORE_SCRIPT = "LS0gUHJpbnRzIGEgbGluZSB3aGVuIGxvYWRlZDsgb2ZmZXJzICJjb3JlIiAxIGFuZCAyOyByZWZ1c2VzIGNvcmUgMy4KcHJpbnQoImNvcmUgc2NyaXB0IGxvYWRlZCIpCmxvY2FsIFMgPSB7fQpsb2NhbCBzZWxlY3RlZCA9IHt9CmZ1bmN0aW9uIFMuc2V0UGFyYW1ldGVyKGhhbmRsZSwgbmFtZSwgdmFsdWUpCiAgICBpZiBuYW1lID09ICJjb3JlIiBhbmQgdmFsdWUgPT0gIjMiIHRoZW4KICAgICAgICByZXR1cm4gImNvcmUgMyBpcyBoZWxkIGluIHJlc2V0IgogICAgZW5kCiAgICBzZWxlY3RlZFtuYW1lXSA9IHZhbHVlCmVuZApmdW5jdGlvbiBTLmdldEluZm8oaGFuZGxlLCBrZXkpCiAgICBpZiBrZXkgPT0gImNvcmUiIHRoZW4KICAgICAgICByZXR1cm4gc2VsZWN0ZWQuY29yZQogICAgZW5kCmVuZApyZXR1cm4gUwo="

function RAZ.registerChips(db)
    -- One-byte units (a C29 type): RAM at 0x0000-0xFFFF, flash at 0x10000-0x1FFFF.
    local c29 = db:newChip()
    c29:setArchitecture("29h850", 1, true)
    c29:addRam("RAM", {0x0, 0xFFFF})
    c29:addFlash(16, 16, 0):addBank("B0"):addSector("S0", {0x10000, 0x1FFFF}, false)
    db:addChip("Sim29", c29)

    -- Two-byte units (a C28x type) with flash at 0x8000-0x8FFF.
    local c28 = db:newChip()
    c28:setArchitecture("c28x", 2, true)
    c28:addRam("M0", {0x0, 0x7FF})
    c28:addFlash(16, 8, 0):addBank("B0"):addSector("S0", {0x8000, 0x8FFF}, false)
    db:addChip("Sim28", c28)

    -- One-byte units with a target script that selects cores.
    local cores = db:newChip()
    cores:setArchitecture("29h850", 1, true)
    cores:addRam("RAM", {0x0, 0xFFFF})
    cores:addFlash(16, 16, 0):addBank("B0"):addSector("S0", {0x10000, 0x1FFFF}, false)
    cores:setScript(CORE_SCRIPT)
    db:addChip("SimCores", cores)
end

local function addTarget(db, name, chip, comIf)
    local target = db:newTarget(chip)
    target:addGlobalData("com_if", comIf)
    target:addTopLevelLoader(db:newLoader("xbl", 0))
    db:addTarget(name, target)
end

function RAZ.registerTargets(db)
    addTarget(db, "Sim29_JTAG", "Sim29", "jtag")
    addTarget(db, "Sim28_JTAG", "Sim28", "jtag")
    addTarget(db, "Cores_JTAG", "SimCores", "jtag")
    addTarget(db, "Board_serial", "Sim29", "serial")
end

return RAZ
