-- SSU mode 3 with the flash kernel's footprint on LINK1, C29 debug disabled and CPU1 / LINK3 as seccfg update
-- owner, a link no code region executes as: valid, with a LOCKOUT finding on the HS-FS route too (nothing
-- can run under the authority that may replace the configuration).
return {
  flasher = { link = "LINK1" },
  update_owners = { seccfg = { cpu = "CPU1", link = "LINK3" } },
  debug = { c29 = { mode = "disable" } },
  system_links = {
    { name = "LINK2", is_link2 = true, code_flash_kb = 64 },
    { name = "LINK1", is_link1 = true },
  },
  system_stacks = {},
  modules = {},
  sandboxes = {},
  flash_load_size_kb = 16,
}
