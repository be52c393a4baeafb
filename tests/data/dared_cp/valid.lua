-- An open device: SSU mode 1, no severe findings.
return {
  ssu_mode = 1,
  system_links = {
    { name = "LINK2", is_link2 = true, code_flash_kb = 64 },
    { name = "LINK1", is_link1 = true },
  },
  system_stacks = {},
  modules = {},
  sandboxes = {},
  flash_load_size_kb = 16,
}
