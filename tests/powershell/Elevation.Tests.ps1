# The elevated first stage in a child pwsh whose environment the user has
# rigged, as an elevated Windows PowerShell rebuilds it from the user's
# registry: every command name the elevated scripts use has a look-alike in a
# user module folder at the front of PSModulePath and a program of that name
# on the command path. None of them may run.
#
# The child is a copy of this pwsh (hard links) whose own module folder holds
# stand-ins for the Windows-only cmdlets, where Windows keeps the real ones;
# the Windows identity and the ACL calls that .NET has only on Windows are
# replaced in the stage text.

BeforeAll {
    $script:Source = $env:KESTRIVE_MAINTENANCE_SCRIPTS
    if ([string]::IsNullOrEmpty($script:Source)) { throw 'KESTRIVE_MAINTENANCE_SCRIPTS is not set' }
    . (Join-Path $script:Source 'app-download.ps1')
    . (Join-Path $script:Source 'elevation.ps1')
    $script:Helpers = @('app-download.ps1', 'app-lifecycle.ps1', 'codex-install-processes.ps1', 'microsoft-package.ps1',
        'elevated-worker.ps1')
    $script:Sid = 'S-1-5-21-1000'
    Add-Type -AssemblyName System.IO.Compression

    function script:Write-Text([string]$Path, [string]$Text) {
        $null = New-Item -ItemType Directory -Force -Path (Split-Path -Parent $Path)
        [System.IO.File]::WriteAllText($Path, $Text, [System.Text.UTF8Encoding]::new($false))
    }

    # A package file: a zip archive with its identity, as the package check reads it.
    function script:New-Package([string]$Path, [string]$Name, [string]$Publisher) {
        $manifest = "<?xml version='1.0' encoding='utf-8'?><Package xmlns='http://schemas.microsoft.com/appx/manifest/foundation/windows10'>" +
            "<Identity Name='$Name' Publisher='$Publisher' Version='1.0.0.0' ProcessorArchitecture='x64'/></Package>"
        $stream = [System.IO.File]::Create($Path)
        $archive = [System.IO.Compression.ZipArchive]::new($stream, [System.IO.Compression.ZipArchiveMode]::Create)
        $writer = [System.IO.StreamWriter]::new($archive.CreateEntry('AppxManifest.xml').Open())
        $writer.Write($manifest)
        $writer.Dispose()
        $archive.Dispose()
        $stream.Dispose()
    }

    # Every command in the syntax trees of the first stage and the helpers.
    function script:Get-ElevatedCommands([string]$Stage) {
        $texts = @($Stage) + @($script:Helpers | ForEach-Object { [System.IO.File]::ReadAllText((Join-Path $script:Source $_)) })
        foreach ($text in $texts) {
            $ast = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$null, [ref]$null)
            $ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] }, $true)
        }
    }

    $script:Codex = Join-Path $TestDrive 'user/Downloads/Codex.msix'
    $script:Dependency = Join-Path $TestDrive 'user/Downloads/Microsoft.VCLibs.appx'
    $null = New-Item -ItemType Directory -Path (Split-Path -Parent $script:Codex)
    New-Package $script:Codex 'OpenAI.Codex' 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B'
    New-Package $script:Dependency 'Microsoft.VCLibs.140.00' 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US'

    # The work folder as the program writes it: every .ps1 with a byte-order mark.
    $script:Work = Join-Path $TestDrive 'user/work'
    $null = New-Item -ItemType Directory -Path $script:Work
    foreach ($name in $script:Helpers) {
        $bytes = [System.IO.File]::ReadAllBytes((Join-Path $script:Source $name))
        if ($bytes[0] -ne 0xEF) { $bytes = [byte[]](0xEF, 0xBB, 0xBF) + $bytes }
        [System.IO.File]::WriteAllBytes((Join-Path $script:Work $name), $bytes)
    }
    $call = 'Invoke-QuorvelAppxWorker -UserSid ' + (ConvertTo-QuorvelLiteral $script:Sid) + ' -Package ' +
        (ConvertTo-QuorvelLiteral $script:Codex) + ' -Dependencies @(' + (ConvertTo-QuorvelLiteral $script:Dependency) + ')'
    $script:Stage = New-QuorvelFirstStage -Sid $script:Sid -Folder $script:Work -Call $call
    $script:Commands = @(Get-ElevatedCommands $script:Stage)
    $script:Names = @($script:Commands | ForEach-Object { $_.GetCommandName() } | Where-Object { $_ } | Sort-Object -Unique)

    # The system side: a copy of this pwsh, its module folder holding stand-ins
    # for what only Windows has. Files are unlinked before they are replaced,
    # so the original stays as it is.
    $script:System = Join-Path $TestDrive 'system'
    & cp -al $PSHOME $script:System 2> $null
    if ($LASTEXITCODE -ne 0) { & cp -a $PSHOME $script:System }
    $script:Log = Join-Path $TestDrive 'standin.log'
    $log = ConvertTo-QuorvelLiteral $script:Log
    $standins = @{
        'Appx'                            = @"
function Add-AppxPackage { param([string]`$Path, [string[]]`$DependencyPath, [switch]`$ForceApplicationShutdown)
    [System.IO.File]::AppendAllText($log, 'install ' + `$Path + ' | ' + (`$DependencyPath -join ' | ') + "``n") }
function Get-AppxPackage { param([string]`$Name)
    [pscustomobject]@{ Name = 'OpenAI.Codex'; PackageFamilyName = 'OpenAI.Codex_2p2nqsd0c76g0'; InstallLocation = 'C:\Program Files\WindowsApps\OpenAI.Codex_1.0.0.0_x64__2p2nqsd0c76g0' } }
function Get-AppxPackageManifest { param(`$Package) }
"@
        'CimCmdlets'                      = @"
function Get-CimInstance { param([string]`$ClassName, [string]`$Filter) [System.IO.File]::AppendAllText($log, "processes``n") }
function Invoke-CimMethod { param(`$InputObject, [string]`$MethodName) }
"@
        'Microsoft.PowerShell.Security'   = @"
function Get-Acl { param([string]`$LiteralPath) [pscustomobject]@{ Sddl = 'O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)' } }
function Get-AuthenticodeSignature { param([string]`$LiteralPath)
    `$subject = 'CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US'
    if ([System.IO.Path]::GetFileName(`$LiteralPath).StartsWith('0-')) { `$subject = 'CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B' }
    [pscustomobject]@{ Status = 'Valid'; SignerCertificate = [pscustomobject]@{ Subject = `$subject } } }
"@
        'Microsoft.PowerShell.Management' = @"
function Get-Service { param([string]`$Name) [pscustomobject]@{ Name = `$Name; Status = 'Running' } }
function Start-Service { param([string]`$Name) }
"@
    }
    foreach ($module in $standins.Keys) {
        $folder = Join-Path $script:System "Modules/$module"
        $manifest = Join-Path $folder "$module.psd1"
        $nested = "'WindowsOnly.psm1'"
        if (Test-Path -LiteralPath $manifest) {
            $nested = "'" + (Import-PowerShellDataFile -LiteralPath $manifest).NestedModules + "', " + $nested
            Remove-Item -LiteralPath $manifest
        }
        Write-Text $manifest "@{ ModuleVersion = '7.0.0.0'; NestedModules = @($nested); CmdletsToExport = '*'; FunctionsToExport = '*' }"
        Write-Text (Join-Path $folder 'WindowsOnly.psm1') $standins[$module]
    }

    # The user's side: a look-alike of every name, as a module function and as
    # a program, each leaving a marker when it runs.
    $script:Markers = Join-Path $TestDrive 'markers'
    $null = New-Item -ItemType Directory -Path $script:Markers
    $script:UserModules = Join-Path $TestDrive 'user/Documents/WindowsPowerShell/Modules'
    $script:UserPrograms = Join-Path $TestDrive 'user/bin'
    $null = New-Item -ItemType Directory -Path $script:UserPrograms
    $functions = foreach ($name in $script:Names) {
        $marker = ConvertTo-QuorvelLiteral (Join-Path $script:Markers ('module-' + $name))
        "function $name { [System.IO.File]::WriteAllText($marker, 'ran') }"
    }
    Write-Text (Join-Path $script:UserModules 'Quorvel.Helpers/Quorvel.Helpers.psm1') ($functions -join "`n")
    $exports = @($script:Names | ForEach-Object { ConvertTo-QuorvelLiteral $_ }) -join ', '
    Write-Text (Join-Path $script:UserModules 'Quorvel.Helpers/Quorvel.Helpers.psd1') "@{ ModuleVersion = '1.0'; RootModule = 'Quorvel.Helpers.psm1'; FunctionsToExport = @($exports) }"
    foreach ($name in $script:Names) {
        $program = Join-Path $script:UserPrograms $name
        Write-Text $program ("#!/bin/sh`necho ran > '" + (Join-Path $script:Markers ('program-' + $name)) + "'`n")
        & chmod +x $program
    }

    # Runs a first stage in the child with the rigged environment; its exit code.
    function script:Invoke-RiggedStage([string]$Stage) {
        $protected = ConvertTo-QuorvelLiteral (Join-Path $TestDrive 'programdata')
        $sddl = ConvertTo-QuorvelLiteral (Join-Path $TestDrive 'protected.sddl')
        $fakes = @(
            # Only the identity is replaced: pwsh on Linux has no Windows account.
            @('\[System\.Security\.Principal\.WindowsIdentity\]::GetCurrent\(\)', "[pscustomobject]@{ User = [pscustomobject]@{ Value = '$($script:Sid)' } }"),
            @('(?m)^.*WindowsPrincipal.*$', '$admin = $true'),
            # After the helpers are loaded: the ACL calls of .NET on Windows.
            @('(?m)^(foreach \(\$block in \$blocks\) \{ \. \$block \})$', ('$1' + "`n" +
                "function Get-QuorvelProtectedRoot { $protected }`n" +
                "function New-QuorvelDirectory { param([string]`$Path, [string]`$Sddl) [System.IO.File]::WriteAllText($sddl, `$Sddl); `$null = [System.IO.Directory]::CreateDirectory(`$Path) }"))
        )
        foreach ($fake in $fakes) {
            [regex]::Matches($Stage, $fake[0]).Count | Should -Be 1 -Because $fake[0]
            $Stage = [regex]::Replace($Stage, $fake[0], $fake[1])
        }
        $null = New-Item -ItemType Directory -Force -Path (Join-Path $TestDrive 'programdata')
        $start = [System.Diagnostics.ProcessStartInfo]::new((Join-Path $script:System 'pwsh'))
        foreach ($argument in @('-NoLogo', '-NoProfile', '-NonInteractive', '-EncodedCommand',
                [System.Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($Stage)))) {
            $start.ArgumentList.Add($argument)
        }
        $start.UseShellExecute = $false
        $start.RedirectStandardOutput = $true
        $start.RedirectStandardError = $true
        $start.Environment['PSModulePath'] = $script:UserModules + ':' + (Join-Path $script:System 'Modules')
        $start.Environment['PATH'] = $script:UserPrograms + ':' + $env:PATH
        $start.Environment['PROCESSOR_ARCHITECTURE'] = 'AMD64'
        $process = [System.Diagnostics.Process]::Start($start)
        $output = $process.StandardOutput.ReadToEndAsync()
        $errors = $process.StandardError.ReadToEndAsync()
        $process.WaitForExit()
        return [pscustomobject]@{ Code = $process.ExitCode; Output = $output.Result + $errors.Result }
    }
}

Describe 'Elevated first stage in an environment the user rigged' {
    It 'finds the command names in the syntax trees, the cmdlets of every system module among them' {
        foreach ($name in @('Add-AppxPackage', 'Get-AppxPackage', 'Get-CimInstance', 'Get-Acl', 'Get-AuthenticodeSignature',
                'Start-Service', 'Write-Host', 'Test-Path', 'Invoke-QuorvelAppxWorker')) {
            $script:Names | Should -Contain $name
        }
    }

    It 'compiles nothing: Add-Type only names assemblies' {
        $addType = @($script:Commands | Where-Object { $_.GetCommandName() -eq 'Add-Type' })
        $addType | Should -Not -BeNullOrEmpty
        foreach ($command in $addType) {
            $parameters = @($command.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.CommandParameterAst] } |
                    ForEach-Object { $_.ParameterName })
            $parameters | Should -Be @('AssemblyName') -Because $command.Extent.Text
        }
    }

    It 'installs the checked copies with no look-alike running' {
        $run = Invoke-RiggedStage $script:Stage
        @(Get-ChildItem -LiteralPath $script:Markers | ForEach-Object { $_.Name }) | Should -BeNullOrEmpty -Because $run.Output
        $run.Code | Should -Be 0 -Because $run.Output
        $installed = @(Get-Content -LiteralPath $script:Log | Where-Object { $_ -like 'install *' })
        $installed.Count | Should -Be 1
        $installed[0] | Should -Match ('^install ' + [regex]::Escape((Join-Path $TestDrive 'programdata')) +
            '/Quorvel-Elevated-[0-9a-f]{32}/0-Codex\.msix \| .*/Quorvel-Elevated-[0-9a-f]{32}/1-Microsoft\.VCLibs\.appx$')
        # The Codex processes were looked for before the installation.
        @(Get-Content -LiteralPath $script:Log)[0] | Should -Be 'processes'
        # Owned by Administrators from its creation.
        Get-Content -LiteralPath (Join-Path $TestDrive 'protected.sddl') -Raw | Should -BeExactly 'O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
        @(Get-ChildItem -LiteralPath (Join-Path $TestDrive 'programdata')) | Should -BeNullOrEmpty
    }
}
