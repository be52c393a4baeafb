-- F29H85x devices (C29 CPUs): their chips and JTAG and UART configurations, and the module
-- targets_29H85x with which the RAZ commands check a target selection and define code-provisioning (-CP)
-- chips and targets and key-provisioning (-KP) targets from the command line.
--
-- Flash, as the security-configuration generator's device tables describe it: CPU1's flash from 0x10000000
-- and CPU3's from 0x10400000, four flash sets of up to 1 MiB each, shared out between the cores by the bank
-- mode. The per-CPU security configurations (2 KiB blocks, M.SECCFG) and the HSM's flash (M.HSM_FLASH) lie
-- in regions of their own, whose addresses here are to be checked against the device's data sheet before
-- packages for a real device are built.
--
-- The XBL-C29 flash kernel erases by a single vector of at most 64 bits, bit i for sector i of the chip's
-- first flash bank. So a chip describes all its flash as one bank, in erase sectors of M.ERASE_SECTOR
-- (128 KiB: 32 for the 4 MiB of the largest device) for the cores' and the HSM's flash, and one sector per
-- security-configuration block. Bit i stands for the device's own 4 KiB flash sectors that lie in sector
-- i, which the kernel erases for it. A chip holds 39 sectors at most.
--
-- A configuration's stages, in the order in which they run: the boot loader places the flash kernel
-- (M.FLASH_KERNEL, installed beside this module) in the device's RAM, through the debug probe
-- (EmuC29Loader) or the boot ROM's UART mode (TiC29UartLoader); then the XBL-C29 loader of the port
-- programs the package's image: through the probe and the kernel's RAM mailbox (XblEmuC29Loader), or over
-- the UART (XblC29Loader).
--
-- The module's error texts never repeat an argument: the arguments carry signing specifications and
-- passwords.
local F29 = {}

function F29.addModule(db)
    db:addModule("targets_29H85x", [==[
local cjson = require("cjson")

local M = {}

local KB = 0x400
local MB = 0x100000
local CPU1_BASE = 0x10000000
local CPU3_BASE = 0x10400000
local SET_SIZE = MB

-- The C29 target script behind the debug probe: it keeps what the flasher loaders and the engine set and
-- answers what they ask. It chooses no access port itself, so it answers revision "1.0": the flasher
-- loader selects CPU1's access port, holds the boot ROM (bootmode "wait"), opens RAM and asks for emulation
-- boot. Chip definitions carry it in Base64.
local TARGET_SCRIPT = [=[
local set = {}
local answers = { ["script-revision"] = "1.0", emubooten = "1", ["hsm-runtime"] = "0", ["flash-booted"] = "0",
    pc = "0", debugstatus = "0", ["pc-in-flash"] = "0", ramopen = "0" }
local S = {}
function S.setParameter(_, name, value)
    set[name] = value
    if name == "ramopen" then
        answers.ramopen = value == "1" and "1" or "0"
    elseif name == "hsm-boot-reset" and value == "1" then
        answers["hsm-runtime"] = "0"
    end
end
function S.getInfo(_, key)
    -- The debug password is presented to the device, never handed back.
    if key == "debug-password" then
        return nil
    end
    if answers[key] ~= nil then
        return answers[key]
    end
    return set[key]
end
return S
]=]

-- Chips by name: populated KiB of each flash set, whether CPU3 exists, and the size of the security
-- configuration blocks (CPU1, CPU2, CPU3).
M.chips = {
    ["29H85xTU9,TU8"] = { populated_kb = 1024, cpu3 = true },
    ["29H85xDU7,DU6"] = { populated_kb = 1024, cpu3 = true },
    ["29H85xTM8,DM7,DM6"] = { populated_kb = 512, cpu3 = true },
    ["29H85xDM4,DM3"] = { populated_kb = 512, cpu3 = true },
}

M.SECCFG = {
    base = 0x10D80000,
    block_size = { 2 * KB, 2 * KB, 2 * KB },
}
M.HSM_FLASH = { 0x10C00000, 0x10C7FFFF }
-- One bit of the flash kernel's erase vector: a run of the device's 4 KiB sectors.
M.ERASE_SECTOR = 128 * KB
M.MAX_ERASE_SECTORS = 64

-- The flash kernel that the boot stage of every configuration places in the device's RAM. It is no part of
-- this module: it is installed beside it under this name, and a package cannot be built without it. The
-- boot ROM takes its signed image whole over the UART, certificate first (M.FLASH_KERNEL_CERT).
M.FLASH_KERNEL = "29H85x_flash_kernel.hex"
M.FLASH_KERNEL_CERT = { 0x20100000, 0x20100FFF }
-- The kernel's RAM mailbox for the debug probe: "continuous" [address, length in 16-bit words].
M.MAILBOX = { 0x2003F000, 0x800 }
M.UART_BAUDRATE = 115200
-- The flash kernel's HSM staging area in RAM: the HSM runtime (the keywriter) is downloaded there, and once
-- it has started, the key-provisioning payload (the buffer the XBL-C29 loader also uses by default).
M.HSM_STAGING = 0x200E0000

-- The -CP chips defined so far.
local cpChips = {}

local function fail(text)
    error(text, 0)
end

local function deviceOf(name)
    if type(name) ~= "string" then
        fail("No chip was given.")
    end
    local wanted = name:upper()
    for chipName, device in pairs(M.chips) do
        if chipName:upper() == wanted then
            return device
        end
    end
    fail("The chip is not an F29H85x device this module knows.")
end

-- Bank mode -> the flash sets of CPU1 and CPU3 (0: all for CPU1; 1: two for CPU1; 2: two each; 3: one
-- each). Modes 2 and 3 need CPU3.
local function setsOf(device, bankMode)
    local modes = {
        [0] = { 4, 0 },
        [1] = { 2, 0 },
        [2] = { 2, 2 },
        [3] = { 1, 1 },
    }
    local sets = modes[bankMode]
    if sets == nil or (sets[2] > 0 and not device.cpu3) then
        fail("The bank mode does not suit this device.")
    end
    return sets[1], sets[2]
end

-- The flash kernel's erase vector names each sector of the bank by one bit.
local function checkEraseVector(bank)
    if #bank.sectors > M.MAX_ERASE_SECTORS then
        fail("The chip's flash needs more erase sectors than the flash kernel's erase vector holds.")
    end
end

-- Erase sectors of M.ERASE_SECTOR over [first, last]; a shorter last one ends the range.
local function addEraseSectors(bank, prefix, first, last, domain)
    local i = 0
    for start = first, last, M.ERASE_SECTOR do
        bank:addSector(string.format("%s%d", prefix, i), { start, math.min(start + M.ERASE_SECTOR - 1, last) },
            { otp = false, domain = domain })
        i = i + 1
    end
end

local function addCoreSectors(bank, prefix, base, sets, populatedKb, domain)
    addEraseSectors(bank, prefix, base, base + sets * populatedKb * KB - 1, domain)
end

-- Each core's flash and the HSM's begin with a 4 KiB area for the boot certificate.
local CERT_AREA = 4 * KB

local function newC29Chip(db, device, bankMode)
    local chip = db:newChip()
    chip:setArchitecture("29h850", 1, true)
    chip:setScript(enc64(TARGET_SCRIPT))
    chip:setDebugCores({ "CPU1", "CPU2", "CPU3" })
    local flash = chip:addFlash(16, 16, bankMode)
    local bank = flash:addBank("FLASH")
    local cpu1Sets, cpu3Sets = setsOf(device, bankMode)
    addCoreSectors(bank, "C1S", CPU1_BASE, cpu1Sets, device.populated_kb, "cpu1")
    local certificates = { CPU1 = { CPU1_BASE, CPU1_BASE + CERT_AREA - 1 } }
    if cpu3Sets > 0 then
        addCoreSectors(bank, "C3S", CPU3_BASE, cpu3Sets, device.populated_kb, "cpu3")
        certificates.CPU3 = { CPU3_BASE, CPU3_BASE + CERT_AREA - 1 }
    end
    chip:addCertBlocks(certificates)
    chip:addRam("LDA", { 0x20000000, 0x2003FFFF })
    checkEraseVector(bank)
    return chip, bank
end

-- The security-configuration blocks and the HSM's flash, in the same bank as the cores' flash.
local function addSeccfgAndHsm(chip, bank, device)
    local cores = device.cpu3 and 3 or 2
    local sizes = device.seccfg_block_size or M.SECCFG.block_size
    local address = M.SECCFG.base
    for cpu = 1, cores do
        bank:addSector(string.format("CPU%d_SECCFG", cpu), { address, address + sizes[cpu] - 1 },
            { otp = false, domain = string.format("CPU%d_SECCFG", cpu) })
        address = address + sizes[cpu]
    end
    addEraseSectors(bank, "HSM", M.HSM_FLASH[1], M.HSM_FLASH[2], "HSM")
    chip:addCertBlocks({ HSM = { M.HSM_FLASH[1], M.HSM_FLASH[1] + CERT_AREA - 1 } })
    checkEraseVector(bank)
end

function M.registerChips(db)
    for name, device in pairs(M.chips) do
        db:addChip(name, (newC29Chip(db, device, device.cpu3 and 2 or 0)))
    end
end

-- The flash kernel installed beside this module.
local function flashKernelPath()
    local directory = M._originPath or ""
    if directory == "" then
        return M.FLASH_KERNEL
    end
    return directory .. "/" .. M.FLASH_KERNEL
end

-- The loader that starts the flash kernel, with the kernel as its image: through the debug probe, or
-- through the boot ROM's UART mode.
local function newBootLoader(db, port)
    local boot
    if port == "jtag" then
        boot = db:newLoader("EmuC29Loader", 0)
        boot.settings = { hsm_return = false }
    else
        boot = db:newLoader("TiC29UartLoader", 0)
        boot.settings = { baudrate = { M.UART_BAUDRATE }, cert = M.FLASH_KERNEL_CERT }
    end
    boot.image = { file = flashKernelPath(), type = "hex" }
    return boot
end

-- An XBL-C29 loader that talks to the running flash kernel: through the probe and the kernel's RAM
-- mailbox, or over the UART. `settings` (optional) are the stage's own.
local function newKernelLoader(db, port, settings)
    local loader
    local merged = {}
    if port == "jtag" then
        loader = db:newLoader("XblEmuC29Loader", 0)
        merged.emubuf = M.MAILBOX
        merged.emuprotocol = "continuous"
    else
        loader = db:newLoader("XblC29Loader", 0)
        merged.baudrate = { M.UART_BAUDRATE }
    end
    for key, value in pairs(settings or {}) do
        merged[key] = value
    end
    loader.settings = merged
    return loader
end

-- A target of the port: a JTAG one carries the C29 debug password, which the engine hands to the target
-- script (empty: none).
local function targetWithPort(db, chipName, port)
    local target = db:newTarget(chipName)
    target:addGlobalData("com_if", port)
    if port == "jtag" then
        target:addGlobalData("debug_password", "")
    end
    return target
end

-- The stages of a configuration that programs the package's image: the kernel loader takes the image, the
-- boot loader (the first to run) places the kernel.
local function newTarget(db, chipName, port)
    local target = targetWithPort(db, chipName, port)
    target:addTopLevelLoader(newKernelLoader(db, port))
    target:addNextLevelLoader(newBootLoader(db, port))
    return target
end

function M.registerTargets(db)
    for name in pairs(M.chips) do
        for _, core in ipairs({ "CPU1", "CPU3", "CPU1-CPU3", "HSM" }) do
            local target = newTarget(db, name, "jtag")
            db:addTarget(name .. "-" .. core .. "_JTAG", target)
            if core == "CPU1-CPU3" then
                -- The help texts' spelling of the same configuration.
                db:addTarget(name .. "-CPU1+CPU3_JTAG", target)
            end
        end
        db:addTarget(name .. "-CPU1_UART", newTarget(db, name, "serial"))
    end
end

local function text(args, key, required)
    local value = args[key]
    if value == nil then
        if required then
            fail("The argument " .. key .. " is missing.")
        end
        return nil
    end
    if type(value) ~= "string" then
        fail("The argument " .. key .. " is not a text.")
    end
    return value
end

-- "29…-CPU1_JTAG-CP" activates as "29…-CPU1_JTAG-CP"; a name without an underscore as NAME_NAME.
local function configurationName(name)
    if name:find("_", 1, true) then
        return name
    end
    return name .. "_" .. name
end

local CORES = { [""] = true, ["1"] = true, ["3"] = "cpu3", ["1+3"] = "cpu3", hsm = true }

function M.checkCoreSelection(_, args)
    local device = deviceOf(text(args, "chip", true))
    local core = CORES[text(args, "cpu", false) or ""]
    if core == nil then
        fail("The core selection is not one of CPU1, CPU3, CPU1 with CPU3, or the HSM.")
    end
    if core == "cpu3" and not device.cpu3 then
        fail("This device has no CPU3.")
    end
end

function M.checkProvisionable(_, args)
    local device = deviceOf(text(args, "chip", true))
    if device.provisionable == false then
        fail("This device takes no code or key provisioning.")
    end
end

function M.defineCpChipFromCli(db, args)
    local name = text(args, "chip", true)
    local device = deviceOf(name)
    local bankMode = math.tointeger(tonumber(text(args, "bankmode", true)))
    if bankMode == nil then
        fail("The bank mode is not a number.")
    end
    local cpu = text(args, "cpu", false)
    if cpu ~= nil and cpu ~= "hsm" and cpu ~= "1" and cpu ~= "3" then
        fail("The core is not hsm, 1 or 3.")
    end
    if cpu == "3" and not device.cpu3 then
        fail("This device has no CPU3.")
    end
    local chip, bank = newC29Chip(db, device, bankMode)
    addSeccfgAndHsm(chip, bank, device)
    db:addChip(name .. "-CP", chip)
    cpChips[name .. "-CP"] = true
end

local PORTS = { jtag = true, serial = true }

-- The key-provisioning chips defined so far.
local kpChips = {}

-- The chip of a device's -KP targets. The keywriter reads the payload, not the device's flash: the chip is
-- no "29h850" (whose packages sort an image into its flash domains) and has one window at 0 with blocks of
-- one byte, so a package keeps the payload as it is.
local function kpChip(db, chipName)
    deviceOf(chipName)
    local name = chipName .. "-KP"
    if not kpChips[name] then
        local chip = db:newChip()
        chip:setArchitecture("29h850-kp", 1, true)
        chip:setScript(enc64(TARGET_SCRIPT))
        chip:setDebugCores({ "CPU1", "CPU2", "CPU3" })
        chip:addFlash(1, 1):addBank("KP"):addSector("KP", { 0, 0xFFFF }, { otp = false, domain = "kp" })
        chip:addRam("LDA", { 0x20000000, 0x2003FFFF })
        db:addChip(name, chip)
        kpChips[name] = true
    end
    return name
end

-- Common part of the -CP and -KP targets: the checked name, port and chip, and the target that
-- `makeTarget` makes on the chip that `targetChip` names.
local function provisioningTarget(db, args, targetChip, makeTarget)
    local name = text(args, "name", true)
    if name == "" then
        fail("The target name is empty.")
    end
    local port = text(args, "port", true)
    if not PORTS[port] then
        fail("The port is not jtag or serial.")
    end
    local target = makeTarget(db, targetChip(text(args, "chip", true)), port)
    local password = text(args, "debug_password", false)
    if password ~= nil and port ~= "jtag" then
        fail("A debug password applies to JTAG targets only.")
    end
    -- The package carries it, like the debug password of a JTAG configuration that dared fills in.
    if password ~= nil then
        target:addGlobalData("debug_password", password)
    end
    local hsmRuntime = text(args, "hsm_runtime", false)
    if hsmRuntime ~= nil then
        target:addGlobalData("hsm_runtime", hsmRuntime)
    end
    return name, target
end

-- The signing secrets travel only in the certificate specification, which the package builder takes out
-- of the configuration data it stores.
local function addCertspec(target, certspec)
    if next(certspec) ~= nil then
        target:addGlobalData("certspec", cjson.encode(certspec))
    end
end

local function swrv(args, key, required)
    local value = text(args, key, required)
    if value == nil then
        return nil
    end
    local number = math.tointeger(tonumber(value))
    if number == nil or number < 1 or number > 64 then
        fail("The software revision " .. key .. " is not from 1 to 64.")
    end
    return number
end

-- A stage image of a package, in the format that the file's extension names; anything else is taken as
-- plain bytes.
local function imageOf(path)
    local lower = path:lower()
    if lower:match("%.hex$") then
        return { file = path, type = "hex" }
    end
    if lower:match("%.elf$") or lower:match("%.out$") then
        return { file = path, type = "elf" }
    end
    return { file = path, type = "bin" }
end

-- A -CP target's stages, in the order in which they run: the boot loader places the flash kernel in RAM;
-- the flash kernel programs the package's image (the application with its seccfg blocks, the seccfg blocks
-- alone, or the HSM image).
local newCpTarget = newTarget

function M.defineCpTargetFromCli(db, args)
    local name, target = provisioningTarget(db, args, function(chipName)
        deviceOf(chipName)
        if not cpChips[chipName .. "-CP"] then
            fail("The code-provisioning chip of this device is not defined yet.")
        end
        return chipName .. "-CP"
    end, newCpTarget)
    local ok, certspec = pcall(cjson.decode, text(args, "certspec", true))
    if not ok or type(certspec) ~= "table" then
        fail("The certificate specification is not a JSON object.")
    end
    local signed, signspec = pcall(cjson.decode, text(args, "signspec", true))
    if not signed or type(signspec) ~= "table" then
        fail("The signing specification is not a JSON object.")
    end
    certspec.signspec = signspec
    certspec.swrv = swrv(args, "kernel_swrv", true)
    local hsmrtSwrv = swrv(args, "hsmrt_swrv", false)
    if hsmrtSwrv ~= nil then
        certspec.hsmrt_swrv = hsmrtSwrv
    end
    addCertspec(target, certspec)
    target:addGlobalData("debugopts", text(args, "debugopts", true))
    -- A code-provisioning package programs the seccfg blocks its image carries; the command reviewed them.
    target:addGlobalData("allow_seccfg", true)
    db:addTarget(configurationName(name), target)
end


-- A -KP target's stages, in the order in which they run: the boot loader places the flash kernel in RAM;
-- the flash kernel downloads the keywriter as the HSM runtime and starts it; then it hands the payload
-- (the package's image) to the keywriter, which burns the keys, or with dry_run only checks them.
function M.defineKpTargetFromCli(db, args)
    local name, target = provisioningTarget(db, args, function(chipName)
        return kpChip(db, chipName)
    end, targetWithPort)
    local bankMode = math.tointeger(tonumber(text(args, "bankmode", true)))
    if bankMode == nil or bankMode < 0 or bankMode > 3 then
        fail("The bank mode is not from 0 to 3.")
    end
    target:addGlobalData("bank_mode", bankMode)
    local dryRun = text(args, "dry_run", false)
    if dryRun ~= nil and dryRun ~= "true" then
        fail("dry_run is not true.")
    end
    target:addGlobalData("dry_run", dryRun == "true")
    local keywriter = text(args, "hsm_runtime", false)
    if keywriter == nil or keywriter == "" then
        fail("A key-provisioning target needs the keywriter image (hsm_runtime).")
    end
    target:addGlobalData("top_mode", "kp")

    local port = text(args, "port", true)
    target:addTopLevelLoader(newKernelLoader(db, port,
        { mode = "kp", dryrun = dryRun == "true", hsm_rt_buf_addr = M.HSM_STAGING }))
    local runtime = newKernelLoader(db, port, { mode = "hsmrt", hsm_rt_base_addr = M.HSM_STAGING })
    runtime.image = imageOf(keywriter)
    target:addNextLevelLoader(runtime)
    target:addNextLevelLoader(newBootLoader(db, port))
    db:addTarget(configurationName(name), target)
end

return M
]==])
end

function F29.registerChips(db)
    db.targets_29H85x.registerChips(db)
end

function F29.registerTargets(db)
    db.targets_29H85x.registerTargets(db)
end

return F29
