-- Writing the field table of one block into its 2048 bytes.
local M = {}

function M.pack()
  error("image encoding is not available in this build")
end

return M
