-- Target definitions of the engine tests.
local RAZ = {}

function RAZ.addModule(db)
    db:addModule("forms", [[
local M = {}

-- A serial configuration args.name with an own form; its logic is args.script (Lua text) or args.script64.
function M.add(db, args)
    local target = db:newTarget("F28")
    target:addGlobalData("com_if", "serial")
    target:addGlobalData("a", 1)
    target:addEditorData("form", {id = "own"})
    target:addEditorData("fields", {a = {type = "number"}})
    if args.script64 then
        target:addEditorData("script64", args.script64)
    elseif args.script then
        target:addEditorData("script", args.script)
    end
    target:addTopLevelLoader(db:newLoader("xbl", 0))
    db:addTarget(args.name, target)
end

return M
]])
end

local function addTarget(db, name, comIf, editor)
    local target = db:newTarget("F28")
    target:addGlobalData("com_if", comIf)
    for key, value in pairs(editor or {}) do
        target:addEditorData(key, value)
    end
    target:addTopLevelLoader(db:newLoader("xbl", 0))
    db:addTarget(name, target)
end

function RAZ.registerChips(db)
    local chip = db:newChip()
    chip:setArchitecture("c28x", 1, true)
    chip:setCsm(2, 4)
    local bank = chip:addFlash(16, 8, 0):addBank("B0")
    bank:addSector("S0", {0x80000, 0x80FFF}, false)
    bank:addSector("S1", {0x81000, 0x81FFF}, false)
    db:addChip("F28", chip)
end

function RAZ.registerTargets(db)
    addTarget(db, "Alpha_serial", "serial")
    addTarget(db, "Alpha_can", "can")
    addTarget(db, "Beta_serial", "serial")
    addTarget(db, "29H85xTU9,TU8-CPU1_JTAG", "jtag")
    addTarget(db, "Gamma_rev_2", "serial")
    addTarget(db, "Solo", "can")
    addTarget(db, "Probe_custom", "usb")
    addTarget(db, "Form_plain", "serial", {form = {id = "plain"}, fields = {a = {type = "number"}}})
    addTarget(db, "Form_double", "serial",
        {form = {id = "double"}, fields = {a = {type = "number"}}, script = "return input.a * 2"})
    addTarget(db, "Form_broken", "serial", {form = {id = "broken"}, fields = {}, script = "return input.a *"})
    addTarget(db, "Form_loop", "serial", {form = {id = "loop"}, fields = {}, script = "while true do end"})
end

return RAZ
