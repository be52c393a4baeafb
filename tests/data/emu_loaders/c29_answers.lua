-- A C29 target script for the flasher loader's tests: it answers the keys the loader asks from a table the
-- test fills ("answer:<key>" = value) and keeps every other parameter it is given, in order ("log").
local answers, log = {}, ""
return {
    setParameter = function(_, name, value)
        if name:sub(1, 7) == "answer:" then
            answers[name:sub(8)] = value
            return
        end
        log = log .. name .. "=" .. value .. ";"
    end,
    getInfo = function(_, key)
        if key == "log" then return log end
        return answers[key]
    end,
}
