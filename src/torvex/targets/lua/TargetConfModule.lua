-- Target configuration module. Configuration files, generated scripts and named functions describe chips,
-- loaders and targets through `db`; the module keeps one chip JSON and one target JSON text per name and
-- returns the getters the reader calls.

local cjson = require("cjson")

local chipDefs = {}
local targetDefs = {}

---------------------------------------------------------------------------------------------------------
-- Base64 (RFC 4648, "=" fill, no line breaks)

local base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

local function base64Digit(value)
    return base64Alphabet:sub(value + 1, value + 1)
end

function enc64(text)
    local out = {}
    for i = 1, string.len(text), 3 do
        local a, b, c = string.byte(text, i, i + 2)
        local group = (a << 16) | ((b or 0) << 8) | (c or 0)
        out[#out + 1] = base64Digit((group >> 18) & 63) .. base64Digit((group >> 12) & 63)
            .. (b and base64Digit((group >> 6) & 63) or "=") .. (c and base64Digit(group & 63) or "=")
    end
    return table.concat(out)
end

---------------------------------------------------------------------------------------------------------
-- `text % value` formatting for every string

local stringMeta = getmetatable("")
local numericModulo = stringMeta.__mod

local function isPositionalKey(key)
    return type(key) == "number" or (type(key) == "string" and tonumber(key) ~= nil)
end

local namedPlaceholder = "%%%(([%w_]+)%)([%d%.%-%+# ]*[sdioxXeEfFgGcp%%])"

stringMeta.__mod = function(text, value)
    -- A number on the left keeps Lua's arithmetic meaning ("7" coerces only when it is the left operand).
    if type(text) ~= "string" then
        return numericModulo(text, value)
    end
    if value == nil or value == false then
        return text
    end
    if type(value) ~= "table" then
        return string.format(text, value)
    end
    local named, positional = false, false
    for key in pairs(value) do
        if isPositionalKey(key) then
            positional = true
        elseif type(key) == "string" then
            named = true
        end
    end
    if named and positional then
        error("Cannot mix named placeholders and positional arguments in the same format string")
    end
    if positional then
        return string.format(text, table.unpack(value))
    end
    if not named then
        return text
    end
    return (text:gsub(namedPlaceholder, function(name, conversion)
        local argument = value[name]
        if argument == nil then
            return nil -- keeps the placeholder as written
        end
        return string.format("%" .. conversion, argument)
    end))
end

---------------------------------------------------------------------------------------------------------
-- Recording objects: an instance remembers, in order, the names of the data fields assigned to it, and
-- `values()` hands back exactly those fields.

local function recordNewField(instance, key, value)
    rawset(instance, key, value)
    if type(value) ~= "function" and string.sub(tostring(key), 1, 1) ~= "_" then
        local params = rawget(instance, "_params")
        params[#params + 1] = key
    end
end

local function constructFromClass(class, ...)
    return class:new(...)
end

TorvexConfig = { _params = {} }
setmetatable(TorvexConfig, { __call = constructFromClass })

function TorvexConfig:new()
    local class = self
    rawset(class, "__index", class)
    rawset(class, "__newindex", recordNewField)
    rawset(class, "__call", constructFromClass)
    local params = {}
    for i, name in ipairs(rawget(class, "_params") or {}) do
        params[i] = name
    end
    return setmetatable({ _params = params }, class)
end

function TorvexConfig:values()
    local result = {}
    for _, name in ipairs(self._params) do
        result[name] = rawget(self, name)
    end
    return result
end

local Chip = TorvexConfig:new()
local Loader = TorvexConfig:new()
local Target = TorvexConfig:new()

---------------------------------------------------------------------------------------------------------
-- Plain objects of a chip's description

local Bank = {}
Bank.__index = Bank

local function appendTo(object, listName, entry)
    local list = object[listName]
    if list == nil then
        list = {}
        object[listName] = list
    end
    list[#list + 1] = entry
    return entry
end

function Bank:addSector(name, range, properties)
    local sector = { tag = name, range = range }
    if type(properties) == "table" then
        sector.otp = properties.otp
        sector.domain = properties.domain
    else
        sector.otp = properties
        sector.domain = "cpu1"
    end
    appendTo(self, "sectors", sector)
end

function Bank:addProtected(name, range)
    appendTo(self, "protected_zone", { tag = name, range = range })
end

local Flash = {}
Flash.__index = Flash

function Flash:addBank(name)
    return appendTo(self, "banks", setmetatable({ tag = name }, Bank))
end

---------------------------------------------------------------------------------------------------------
-- Chip object

local function memoryOf(chip)
    if chip.memory == nil then
        chip.memory = {}
    end
    return chip.memory
end

function Chip:setArchitecture(typeName, lauSizeBytes, isLittleEndian)
    self.architecture = { type = typeName, data_width_bytes = lauSizeBytes, is_little_endian = isLittleEndian }
end

function Chip:setScript(script)
    self.script = script
end

function Chip:setCsm(keySizeBytes, numKeys)
    self.security = { num_keys = numKeys, key_size_bytes = keySizeBytes }
end

function Chip:addCsmZone(name, base)
    if self.security == nil then
        error("Call setCsm() first.")
    end
    return appendTo(self.security, "zones", { tag = name, base = base })
end

function Chip:addCertBlocks(ranges)
    if self.cert == nil then
        self.cert = {}
    end
    for key, value in pairs(ranges) do
        self.cert[key] = value
    end
end

function Chip:setDebugCores(cores)
    self.debug_cores = cores
end

function Chip:setPartIdentity(identity)
    self.part_identity = identity
end

function Chip:setVirtualMemBlock(range)
    self.virtual_memory = range
end

function Chip:addFlash(alignment, blockSize, bankMode)
    local flash = setmetatable({ alignment = alignment, block_size = blockSize, bank_mode = bankMode }, Flash)
    memoryOf(self).flash = flash
    return flash
end

function Chip:addRam(name, range)
    appendTo(memoryOf(self), "ram", { tag = name, range = range })
end

---------------------------------------------------------------------------------------------------------
-- Target object

local function decodeJsonObject(text, operation)
    local ok, decoded = pcall(cjson.decode, text)
    if not ok then
        error(string.format("Failed to decode JSON in %s: %s", operation, tostring(decoded)))
    end
    if type(decoded) ~= "table" then
        error(string.format("Failed to decode JSON in %s: not a JSON object", operation))
    end
    return decoded
end

local function tableField(object, name)
    if object[name] == nil then
        object[name] = {}
    end
    return object[name]
end

function Target:addGlobalData(name, value)
    tableField(self, "global")[name] = value
end

function Target:addGlobalDataFromJson(json)
    local decoded = decodeJsonObject(json, "addGlobalDataFromJson")
    local global = tableField(self, "global")
    for key, value in pairs(decoded) do
        global[key] = value
    end
end

function Target:addEditorData(name, value)
    local editor = tableField(self, "editor")
    if name == "script" then
        editor.script64 = enc64(value)
    else
        editor[name] = value
    end
end

function Target:addTopLevelLoader(loader)
    if self.loaders ~= nil then
        error("Top-level loader already defined.")
    end
    self.loaders = { { loader = loader:values() } }
end

function Target:addNextLevelLoader(loader)
    if self.loaders == nil then
        error("Must define top-level loader first.")
    end
    appendTo(self, "loaders", { loader = loader:values() })
end

---------------------------------------------------------------------------------------------------------
-- Shared modules and `db`

if modules == nil then
    modules = {}
end

local db = {}

function db:newChip()
    return Chip:new()
end

function db:addChip(name, chip)
    local ok, text = pcall(cjson.encode, { chip = chip:values() })
    if not ok then
        error(string.format("Failed to encode chip '%s' to JSON: %s", tostring(name), tostring(text)))
    end
    chipDefs[name] = text
end

function db:newLoader(id, mode)
    local loader = Loader:new()
    loader.id = id
    if mode ~= nil then
        loader.mode = mode
    end
    return loader
end

function db:setLoaderOptionsFromJson(loader, json)
    for key, value in pairs(decodeJsonObject(json, "setLoaderOptionsFromJson")) do
        loader[key] = value
    end
end

function db:newTarget(chipName)
    local target = Target:new()
    target.chip_id = chipName
    return target
end

-- Every loader's defaults come from the host, which also refuses a chip JSON it cannot use.
local function mergeDefaultGlobals(target, loader, chipJson)
    local ok, defaults = pcall(getDefaultGlobals, loader.id, loader.mode, chipJson)
    if not ok then
        error(string.format("Failed to get default globals for loader '%s' (mode: %s): %s",
            tostring(loader.id), tostring(loader.mode), tostring(defaults)))
    end
    local global = target.global
    if global == nil then
        return
    end
    for key, value in pairs(cjson.decode(defaults)) do
        if global[key] == nil then
            global[key] = value
        end
    end
end

function db:addTarget(name, target)
    local chipName = target.chip_id
    if chipName == nil then
        error("Chip id not defined.")
    end
    local chipJson = chipDefs[chipName]
    if chipJson == nil then
        error(string.format("Chip %s not defined.", tostring(chipName)))
    end
    if target.loaders == nil then
        error("No loaders defined for this target.")
    end
    for _, entry in ipairs(target.loaders) do
        local loader = entry.loader
        if loader == nil then
            error("loader entry missing.")
        end
        if loader.id == nil then
            error("Loader has is missing id field.")
        end
        mergeDefaultGlobals(target, loader, chipJson)
    end
    local ok, text = pcall(cjson.encode, target:values())
    if not ok then
        error(string.format("Failed to encode target '%s' to JSON: %s", tostring(name), tostring(text)))
    end
    targetDefs[name] = text
end

function db:print(text)
    io.stdout:write(tostring(text), "\n")
end

local function lookUpModule(_, name)
    return modules[name]
end

-- The third argument is supplied by loadOne while a configuration file's addModule runs; a script text
-- has none, so the search fails and scripts cannot register shared modules.
function db:addModule(name, code, fileModuleName)
    local found = package.searchpath(fileModuleName, package.path)
    local originPath = ""
    if found then
        originPath = found:match("^(.*)[/\\]") or ""
    end
    local factory, compileError = load("return function(_originPath)\n" .. code .. "\nend",
        "=" .. tostring(name), "t")
    if not factory then
        error("Failed to load factory code: " .. tostring(compileError))
    end
    local ok, module = pcall(factory(), originPath)
    if not ok then
        error("Failed to create module: " .. tostring(module))
    end
    if type(module) ~= "table" then
        error("Module must return a table")
    end
    module._originPath = originPath
    modules[name] = module
    setmetatable(db, { __index = lookUpModule })
end

---------------------------------------------------------------------------------------------------------
-- Running configuration tables, files, scripts and functions

local configHooks = { "hello", "init", "registerChips", "registerTargets" }

function loadOne(M, fileModuleName)
    if M.addModule then
        local addModule = db.addModule
        db.addModule = function(self, name, code)
            return addModule(self, name, code, fileModuleName)
        end
        local ok, err = pcall(M.addModule, db)
        db.addModule = addModule
        if not ok then
            error("Error calling module.addModule(): " .. tostring(err))
        end
    end
    for _, hook in ipairs(configHooks) do
        local fn = M[hook]
        if fn then
            local ok, err = pcall(fn, db)
            if not ok then
                error(string.format("Error calling module.%s(): %s", hook, tostring(err)))
            end
        end
    end
end

function loadConfigFiles(names)
    for _, name in ipairs(names) do
        local loaded, M = pcall(require, name)
        if not loaded then
            error(string.format("Failed to load config file '%s': %s", name, tostring(M)))
        end
        local ok, err = pcall(loadOne, M, name)
        if not ok then
            error(string.format("Failed to process config file '%s': %s", name, tostring(err)))
        end
    end
end

function loadConfigScript(text)
    -- Text only: precompiled chunks are not checked by the interpreter and could corrupt it.
    local chunk, compileError = load(text, "=script", "t")
    if not chunk then
        error("Failed to compile script: " .. tostring(compileError))
    end
    local ran, M = pcall(chunk)
    if not ran then
        error("Failed to execute script: " .. tostring(M))
    end
    local ok, err = pcall(loadOne, M, nil)
    if not ok then
        error("Failed to process script: " .. tostring(err))
    end
end

function callConfigFunction(name, args)
    local fn
    local dot = string.find(name, ".", 1, true)
    if dot then
        local moduleName, functionName = string.sub(name, 1, dot - 1), string.sub(name, dot + 1)
        local module = modules[moduleName]
        if module == nil then
            error(string.format("Module '%s' not found in loaded modules", moduleName))
        end
        fn = module[functionName]
        if fn == nil then
            error(string.format("Function '%s' not found in module '%s'", functionName, moduleName))
        end
    else
        fn = _G[name]
        if fn == nil then
            error(string.format("Function '%s' not found in global scope", name))
        end
    end
    if type(fn) ~= "function" then
        error(string.format("'%s' is not a function", name))
    end
    local ok, err = pcall(fn, db, args)
    if not ok then
        error(err, 0)
    end
end

local function namesOf(definitions)
    local names = {}
    for name in pairs(definitions) do
        names[#names + 1] = name
    end
    return names
end

function getTargetDefList()
    return namesOf(targetDefs)
end

function getTargetDef(name)
    return targetDefs[name]
end

function getChipDefList()
    return namesOf(chipDefs)
end

function getChipDef(name)
    return chipDefs[name]
end

return {
    loadConfigFiles = loadConfigFiles,
    loadConfigScript = loadConfigScript,
    callConfigFunction = callConfigFunction,
    getTargetDefList = getTargetDefList,
    getTargetDef = getTargetDef,
    getChipDefList = getChipDefList,
    getChipDef = getChipDef,
}
