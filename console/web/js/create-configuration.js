// The create-configuration wizard: source host, then the database and the
// standby's names, checked by the product tool field by field before the
// configuration is made and stored in the console.
(function ($) {
  "use strict";
  var Zov = window.Zov;
  var alnumMessage = "Value must be alpha-numeric only (i.e. only contain letters and numbers)";
  var named = ["standby_instance", "standby_unique_name", "env_file"];

  Zov.pages["create-configuration"] = function ($page) {
    var $agent = $page.find("#cfg-agent");
    var $details = $page.find("#wizard-details");
    var $errors = $page.find("#cfg-errors");
    var source = null;
    var version = null;

    Zov.api("list-agents").then(function (reply) {
      Zov.state.agents = Zov.list(reply);
      $.each(Zov.state.agents, function (_, a) {
        if (Zov.granted(a.id))
          $agent.append($("<option>").val(String(a.id)).text(a.host + ":" + a.port));
      });
    });

    function clearMarks() {
      $details.find(".field-error").remove();
      $details.find(".bad").removeClass("bad").removeAttr("aria-invalid");
      $errors.empty();
    }

    function mark(field, text) {
      var $f = $details.find("#cfg-" + field);
      if (!$f.length) {
        $errors.append(Zov.message("error", field + ": " + text));
        return;
      }
      $f.addClass("bad").attr("aria-invalid", "true").after(Zov.text("div", text, "field-error").attr("id", "cfg-" + field + "-error"));
      $f.attr("aria-describedby", "cfg-" + field + "-error");
    }

    // The page's own checks: names of letters and digits only, and the
    // fields the tool needs.
    function localProblems() {
      var problems = {};
      $.each(named, function (_, key) {
        var v = $details.find("#cfg-" + key).val();
        if (v && !/^[A-Za-z0-9]+$/.test(v))
          problems[key] = alnumMessage;
        else if (!v)
          problems[key] = "A value is needed";
      });
      return problems;
    }

    function answers(checkOnly) {
      var json = { db_name: $details.find("#cfg-db_name").val(), source_host: source.host,
                   standby_host: $details.find("#cfg-standby_host").val() };
      $.each(named.concat(["archive_dest"]), function (_, key) { json[key] = $details.find("#cfg-" + key).val(); });
      if (!json.archive_dest)
        delete json.archive_dest;
      if (checkOnly)
        json.check_only = "Y";
      return json;
    }

    function send(checkOnly, $button) {
      clearMarks();
      var problems = localProblems();
      if (!$.isEmptyObject(problems)) {
        $.each(problems, mark);
        $details.find(".bad").first().trigger("focus");
        return;
      }
      var json = answers(checkOnly);
      Zov.busy($button, Zov.run("setup-new", { agentid: source.id, detachable: "no", json: JSON.stringify(json) }))
        .then(function (reply) {
          var result = Zov.toolJson(reply);
          var errors = Zov.errorsOf(reply);
          if (!result) {
            Zov.showErrors($errors, errors.length ? errors : ["The tool gave no answer"], { agentid: source.id });
            return;
          }
          var validation = result.validation && typeof result.validation === "object" ? result.validation : {};
          if (!$.isEmptyObject(validation)) {
            $.each(validation, function (field, text) { mark(field, String(text)); });
            $details.find(".bad").first().trigger("focus");
            return;
          }
          if (errors.length) {
            Zov.showErrors($errors, errors, { agentid: source.id });
            return;
          }
          if (checkOnly) {
            $errors.append(Zov.message("ok", "The tool accepts these answers."));
            return;
          }
          if (result.created !== "Y") {
            Zov.showErrors($errors, ["The configuration was not created"], { agentid: source.id });
            return;
          }
          var standby = null;
          $.each(Zov.state.agents, function (_, a) {
            if (String(a.host).toLowerCase() === String(json.standby_host).toLowerCase()) standby = a;
          });
          Zov.api("qcf", { operation: "new", qcf_name: json.env_file,
                           version: result.version || version || "8.0",
                           agent_id_1: source.id, agent_id_2: standby ? standby.id : "" })
            .then(function (stored) {
              if (stored.success === true)
                Zov.load("configs", { note: json.env_file + " was created." });
              else
                Zov.showErrors($errors, Zov.errorsOf(stored));
            });
        });
    }

    $page.find("#wizard-source").on("submit", function (event) {
      event.preventDefault();
      var id = $agent.val();
      if (!id)
        return;
      var $next = $page.find("#cfg-next");
      Zov.busy($next, $.when(Zov.api("agent", { operation: "show", agentid: id }),
                             Zov.run("setup-new", { agentid: id, detachable: "no", json: "{}" }),
                             Zov.run("standby-version", { agentid: id })))
        .then(function (shown, form, versionReply) {
          var agent = Zov.list(shown)[0];
          var json = Zov.toolJson(form);
          clearMarks();
          if (!agent || !json) {
            Zov.showErrors($errors, Zov.errorsOf(form).concat(Zov.errorsOf(shown)), { agentid: id });
            $details.removeClass("hidden").find("input, select, button").prop("disabled", true);
            return;
          }
          source = agent;
          var v = Zov.toolJson(versionReply);
          version = (v && v.varnock_fullversion) || json.varnock_fullversion || null;
          var $db = $details.find("#cfg-db_name").empty();
          $.each(Array.isArray(json.db_list) ? json.db_list : [], function (_, d) {
            $db.append($("<option>").val(String(d.db_name)).text(d.db_name + (d.db_version ? " (" + d.db_version + ")" : "")));
          });
          var $standby = $details.find("#cfg-standby_host").empty();
          $standby.next(".field-error").remove();
          $.each(Zov.state.agents, function (_, a) {
            if (String(a.id) !== String(id) && Zov.granted(a.id))
              $standby.append($("<option>").val(String(a.host)).text(a.host + ":" + a.port));
          });
          $details.removeClass("hidden").find("input, select, button").prop("disabled", false);
          if (!$standby.children().length) {
            $standby.prop("disabled", true).attr("aria-describedby", "cfg-no-standby").after(
              Zov.text("div", Zov.isAdmin() ?
                "No other host to be the standby: add the standby host under Hosts first." :
                "No other host linked to your account can be the standby: an administrator can link one to it.",
                "field-error").attr("id", "cfg-no-standby"));
            $details.find("#cfg-check, #cfg-create").prop("disabled", true);
          }
          offerDest();
          $db.trigger("focus");
        });
    });
    // The archive destination the tool takes for the chosen database when
    // none is given.
    function offerDest() {
      if (source)
        Zov.offerArchiveDest($details.find("#cfg-archive_dest"), source.id, $details.find("#cfg-db_name").val());
    }
    $details.find("#cfg-db_name").on("change", offerDest);
    $page.find("#cfg-check").on("click", function () { send(true, $(this)); });
    $details.on("submit", function (event) {
      event.preventDefault();
      send(false, $page.find("#cfg-create"));
    });
  };
})(jQuery);
