-- Target definitions of tvx-agent's GDB tool tests, read from <HOME>/tvx by tvx-gdb-server: the
-- simulator's one-byte chip with a target script (Base64, as chip definitions carry scripts) that answers
-- "bootmode" and nothing else, takes every parameter, and makes each run last ten minutes unless it is
-- interrupted. The script's text:
--   local S = {}
--   function S.setParameter(_, name, value)
--   end
--   function S.getInfo(_, key)
--       if key == "bootmode" then
--           return "wait"
--       end
--   end
--   function S.onPreRun(handle)
--       emu.set_parameter(handle, "sim-stop-after", "600000")
--   end
--   return S
local RAZ = {}
function RAZ.registerChips(db)
    local chip = db:newChip()
    chip:setArchitecture("29h850", 1, true)
    chip:addRam("RAM", {0x0, 0xFFFF})
    chip:addFlash(16, 16, 0):addBank("B0"):addSector("S0", {0x10000, 0x1FFFF}, false)
    chip:setScript("bG9jYWwgUyA9IHt9CmZ1bmN0aW9uIFMuc2V0UGFyYW1ldGVyKF8sIG5hbWUsIHZhbHVlKQplbmQKZnVuY3Rpb24gUy5nZXRJbmZvKF8sIGtleSkKICAgIGlmIGtleSA9PSAiYm9vdG1vZGUiIHRoZW4KICAgICAgICByZXR1cm4gIndhaXQiCiAgICBlbmQKZW5kCmZ1bmN0aW9uIFMub25QcmVSdW4oaGFuZGxlKQogICAgZW11LnNldF9wYXJhbWV0ZXIoaGFuZGxlLCAic2ltLXN0b3AtYWZ0ZXIiLCAiNjAwMDAwIikKZW5kCnJldHVybiBTCg==")
    db:addChip("Script29", chip)
end
function RAZ.registerTargets(db)
    local target = db:newTarget("Script29")
    target:addGlobalData("com_if", "jtag")
    target:addTopLevelLoader(db:newLoader("xbl", 0))
    db:addTarget("Script29_JTAG", target)
end
return RAZ
