-- Test variant of the F29H85x module: the shipped targets_29H85x.lua, staged beside this file as
-- f29h85x_shipped.lua, with its five functions recording their argument maps, a function that answers
-- the recorded maps (as the JSON text of its error) and one that raises, a Lua runtime error from
-- defineCpTargetFromCli for a target name holding RAISE, and two more chips: one without
-- CPU3 and one whose CPU3 seccfg block is larger than the others, and a plain chip with a one-loader
-- configuration.
local cjson = require("cjson")
local shipped = require("f29h85x_shipped")

local Fixture = {}
local recorded = {}

local RECORDED_FUNCTIONS = { "checkCoreSelection", "checkProvisionable", "defineCpChipFromCli",
    "defineCpTargetFromCli", "defineKpTargetFromCli" }

function Fixture.addModule(db)
    shipped.addModule(db)
    local module = db.targets_29H85x
    for _, name in ipairs(RECORDED_FUNCTIONS) do
        local original = module[name]
        module[name] = function(database, args)
            local copy = {}
            for key, value in pairs(args) do
                copy[key] = value
            end
            recorded[#recorded + 1] = { call = name, args = copy }
            if name == "defineCpTargetFromCli" and type(args.name) == "string" and args.name:find("RAISE", 1, true) then
                local missing = nil
                return missing.field
            end
            return original(database, args)
        end
    end
    function module.recordedCalls()
        local text = cjson.encode(recorded)
        recorded = {}
        error(text, 0)
    end
    function module.raise()
        error("raised on purpose", 0)
    end
    module.chips["29NOCPU3"] = { populated_kb = 512, cpu3 = false }
    module.chips["29ODDBLOCKS"] = { populated_kb = 512, cpu3 = true, seccfg_block_size = { 2048, 2048, 4096 } }
end

-- A plain chip (no C29 image processing) for a configuration with a single loader, whose packages need
-- no flash kernel image.
function Fixture.registerChips(db)
    shipped.registerChips(db)
    local chip = db:newChip()
    chip:setArchitecture("c29", 1, true)
    chip:addFlash(16, 16, 0):addBank("B0"):addSector("S0", { 0x10000000, 0x1001FFFF }, { otp = false, domain = "cpu1" })
    db:addChip("29PLAIN", chip)
end

function Fixture.registerTargets(db)
    shipped.registerTargets(db)
    local target = db:newTarget("29PLAIN")
    target:addGlobalData("com_if", "jtag")
    target:addTopLevelLoader(db:newLoader("EmuC29Loader", 0))
    db:addTarget("29PLAIN-CPU1_IMAGE", target)
end

return Fixture
